// SPDX-License-Identifier: MIT
// The rule by which names reach a terminal, written apart from the
// program's own table of lead bytes: a character is decoded by its bit
// pattern and then refused when overlong, a surrogate or above U+10FFFF.
// Every byte that is not part of a well-formed character, and every
// control, line or paragraph separator and format character, is shown as
// one '?'.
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

// General category Cf of Unicode 15.1, block by block: what reorders,
// joins, hides or tags text without a glyph of its own.
inline bool IsFormatCharacter(uint32_t c) {
  switch (c) {
    case 0x00AD:   // soft hyphen
    case 0x061C:   // Arabic letter mark
    case 0x06DD:   // Arabic end of ayah
    case 0x070F:   // Syriac abbreviation mark
    case 0x08E2:   // Arabic disputed end of ayah
    case 0x180E:   // Mongolian vowel separator
    case 0xFEFF:   // zero width no-break space
    case 0x110BD:  // Kaithi number sign
    case 0x110CD:  // Kaithi number sign above
    case 0xE0001:  // language tag
      return true;
    default:
      break;
  }
  const auto within = [c](uint32_t first, uint32_t last) { return c >= first && c <= last; };
  return within(0x0600, 0x0605) ||    // Arabic number signs
         within(0x0890, 0x0891) ||    // Arabic pound and piastre marks above
         within(0x200B, 0x200F) ||    // zero width space to right-to-left mark
         within(0x202A, 0x202E) ||    // embeddings and overrides
         within(0x2060, 0x2064) ||    // word joiner, invisible operators
         within(0x2066, 0x206F) ||    // isolates, deprecated format characters
         within(0xFFF9, 0xFFFB) ||    // interlinear annotation
         within(0x13430, 0x1343F) ||  // Egyptian hieroglyph format controls
         within(0x1BCA0, 0x1BCA3) ||  // shorthand format controls
         within(0x1D173, 0x1D17A) ||  // musical beams, ties, slurs and phrases
         within(0xE0020, 0xE007F);    // tag characters
}

// Controls, the line and paragraph separators, the format characters, and
// U+2065, which is unassigned but sits among them.
inline bool IsHidden(uint32_t c) {
  return (c >= 0x01 && c <= 0x1F) || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 ||
         c == 0x2029 || c == 0x2065 || IsFormatCharacter(c);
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
