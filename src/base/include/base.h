// SPDX-License-Identifier: MIT
// Small tools for every module, the layer's own code included, that are
// not OS/2's and need nothing but the language: the ASCII case fold and a
// bounded length.
#pragma once

#include <cstddef>

namespace denlo::base {

// Every case-insensitive comparison and every case conversion of DENLO
// changes the ASCII letters only: bytes from 0x80 up belong to no known
// code page and stay as they are.
constexpr char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr bool IsAsciiLetter(char c) { return FoldAscii(c) >= 'A' && FoldAscii(c) <= 'Z'; }

// Whether two terminated texts are the same but for the case of ASCII letters.
constexpr bool SameIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a != '\0' && FoldAscii(*a) == FoldAscii(*b); ++a, ++b) {
  }
  return FoldAscii(*a) == FoldAscii(*b);
}

// The length of `text`, counted up to `limit` at most: no byte at or
// behind text[limit] is read, so `text` may fill its buffer unterminated.
constexpr size_t BoundedLength(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

}  // namespace denlo::base
