// SPDX-License-Identifier: MIT
// Numbers stored little-endian, the lowest byte first, whatever the byte
// order of the host: the records of the dump file and the message area are
// read and written through these two alone. In memory numbers are native.
// Needs only the C++ standard library, so that the build's own tools and the
// benchmarks can use it too.
#pragma once

#include <cstddef>
#include <type_traits>

namespace denlo::base {

template <typename Number>
constexpr bool kStoredNumber = std::is_unsigned<Number>::value && sizeof(Number) > 1 &&
                               sizeof(Number) <= 8;

// The number of type `Number` whose bytes begin at `stored`.
template <typename Number>
inline Number LoadLittleEndian(const void* stored) {
  static_assert(kStoredNumber<Number>, "an unsigned number of 2 to 8 bytes");
  const unsigned char* bytes = static_cast<const unsigned char*>(stored);
  Number value = 0;
  for (size_t i = sizeof(Number); i > 0; --i) value = Number(value << 8 | bytes[i - 1]);
  return value;
}

// Writes `value` at `stored`, sizeof(Number) bytes, the lowest first.
template <typename Number>
inline void StoreLittleEndian(void* stored, Number value) {
  static_assert(kStoredNumber<Number>, "an unsigned number of 2 to 8 bytes");
  unsigned char* bytes = static_cast<unsigned char*>(stored);
  for (size_t i = 0; i < sizeof(Number); ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

}  // namespace denlo::base
