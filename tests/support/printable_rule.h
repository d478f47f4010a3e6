// SPDX-License-Identifier: MIT
// The rule by which names reach a terminal, written apart from the
// program's own table of lead bytes: a character is decoded by its bit
// pattern and then refused when overlong, a surrogate or above U+10FFFF.
// Every byte that is not part of a well-formed character, and every
// control and invisible format character, is shown as one '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace printable {

// A well-formed character (length 1 to 4, with its code point), or one byte
// that is not part of one (length 1, wellFormed false).
struct Unit {
  size_t length;
  bool wellFormed;
  uint32_t codePoint;
};

inline Unit UnitAt(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t value = 0;
  if (lead < 0x80) return {1, true, lead};
  if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F;
  if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F;
  if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07;
  if (length == 0 || at + length > text.size()) return {1, false, 0};
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {1, false, 0};
    value = (value << 6) | (next & 0x3F);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return {1, false, 0};
  }
  return {length, true, value};
}

inline bool IsHidden(uint32_t c) {
  return (c >= 0x01 && c <= 0x1F) || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// What the rule shows for each unit of `text`, in order.
inline std::vector<std::string> ShownPieces(const std::string& text) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size();) {
    const Unit u = UnitAt(text, at);
    pieces.push_back(u.wellFormed && !IsHidden(u.codePoint) ? text.substr(at, u.length) : "?");
    at += u.length;
  }
  return pieces;
}

inline std::string Shown(const std::string& text) {
  std::string shown;
  for (const std::string& piece : ShownPieces(text)) shown += piece;
  return shown;
}

// The offset of the first byte in `text` that the rule would not let
// through (a line end, "\n" or "\r\n", is let through), or npos.
inline size_t FirstUnsafeByte(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const Unit u = UnitAt(text, at);
    const bool lineEnd = text[at] == '\n' || text.compare(at, 2, "\r\n") == 0;
    if (!lineEnd && (!u.wellFormed || IsHidden(u.codePoint))) return at;
    at += lineEnd ? (text[at] == '\r' ? 2 : 1) : u.length;
  }
  return std::string::npos;
}

}  // namespace printable
