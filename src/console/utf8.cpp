// SPDX-License-Identifier: MIT
// Text reaches the terminal as UTF-8. Names that come from outside are
// checked against it and may hold anything, so whatever could steer or
// fool a terminal is replaced. The messages are code page 850 and are
// converted.
#include <cstring>

#include "console.h"
#include "cp850.h"

namespace denlo::console {
using namespace os2;
using base::kCp850FirstHigh;
using base::kCp850High;

namespace {

// The lead bytes of the well-formed UTF-8 sequences longer than one byte,
// with the range their second byte must lie in; every later byte lies in 80-BF.
// The ranges leave out overlong forms, surrogates and anything above U+10FFFF.
struct Utf8Lead {
  unsigned char first;
  unsigned char last;
  ULONG length;
  unsigned char secondLow;
  unsigned char secondHigh;
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;
constexpr unsigned char kContinuationBits = 0x3F;
constexpr unsigned char kAsciiEnd = 0x80;

// Characters that could steer a terminal or hide and reorder text: the C0
// controls, DEL and the C1 controls, the line and paragraph separators, and
// every format character (general category Cf, Unicode 15.1), in order.
// U+2065, unassigned amid the invisible operators, goes with them.
struct CodeRange {
  ULONG first;
  ULONG last;
};
constexpr CodeRange kHiddenCharacters[] = {
    {0x0001, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};
constexpr bool InOrder(const CodeRange* ranges, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (ranges[i].first > ranges[i].last || (i > 0 && ranges[i].first <= ranges[i - 1].last)) {
      return false;
    }
  }
  return true;
}
static_assert(InOrder(kHiddenCharacters, sizeof kHiddenCharacters / sizeof kHiddenCharacters[0]),
              "IsHidden stops at the first range beyond the character");
constexpr char kReplacement = '?';
// The blank to the tilde: ASCII that is shown as it is, never hidden.
constexpr unsigned char kFirstShownAscii = 0x20;
constexpr unsigned char kDelete = 0x7F;

constexpr size_t kUtf8Widest = 3;  // bytes of the widest code page 850 character

// The length of the well-formed UTF-8 sequence at `text` and its code point,
// or 0 when none begins there. Reads no further than the first byte that
// does not fit, so never past the terminator.
ULONG SequenceLength(const unsigned char* text, ULONG* codePoint) {
  if (text[0] < kAsciiEnd) {
    *codePoint = text[0];
    return 1;
  }
  for (const Utf8Lead& lead : kUtf8Leads) {
    if (text[0] < lead.first || text[0] > lead.last) continue;
    if (text[1] < lead.secondLow || text[1] > lead.secondHigh) return 0;
    ULONG value = text[0] & (0x7F >> lead.length);
    for (ULONG k = 1; k < lead.length; ++k) {
      if (text[k] < kContinuationLow || text[k] > kContinuationHigh) return 0;
      value = (value << 6) | (text[k] & kContinuationBits);
    }
    *codePoint = value;
    return lead.length;
  }
  return 0;
}

bool IsHidden(ULONG codePoint) {
  for (const CodeRange& range : kHiddenCharacters) {
    if (codePoint < range.first) return false;  // the ranges are in order
    if (codePoint <= range.last) return true;
  }
  return false;
}

// Writes the UTF-8 form of `codePoint`, which is below U+10000, at `out` and
// answers its length.
size_t PutUtf8(unsigned codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | codePoint >> 6);
    out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | codePoint >> 12);
  out[1] = static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
  out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 3;
}

}  // namespace

size_t PrintableName(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  size_t used = 0;
  for (size_t i = 0; text != nullptr && in[i] != '\0';) {
    if (in[i] >= kFirstShownAscii && in[i] < kDelete) {  // the common case: most names are ASCII
      if (used + 1 >= size) break;
      out[used++] = char(in[i++]);
      continue;
    }
    ULONG codePoint = 0;
    const ULONG length = SequenceLength(&in[i], &codePoint);
    const bool shown = length != 0 && !IsHidden(codePoint);
    const size_t bytes = shown ? length : 1;
    if (used + bytes >= size) break;  // a character is never cut in two
    if (shown) {
      std::memcpy(&out[used], &in[i], bytes);
    } else {
      out[used] = kReplacement;
    }
    used += bytes;
    i += length != 0 ? length : 1;
  }
  out[used] = '\0';
  return used;
}

// A CR is dropped only when an LF follows it, in this piece or the next.
void WriteCodePage850(HFILE handle, const char* text, size_t length) {
  static_assert(kCp850FirstHigh == kAsciiEnd, "the code page's upper half is not ASCII");
  for (size_t start = 0; start < length; start += kCodePage850Piece) {
    const size_t end = length - start < kCodePage850Piece ? length : start + kCodePage850Piece;
    char out[kCodePage850Piece * kUtf8Widest];
    size_t n = 0;
    for (size_t i = start; i < end; ++i) {
      if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') continue;
      const unsigned byte = static_cast<unsigned char>(text[i]);
      n += PutUtf8(byte < kCp850FirstHigh ? byte : kCp850High[byte - kCp850FirstHigh], out + n);
    }
    // A failed write to standard output is the run's to report at its end.
    if (n > 0) WriteStandardHandle(handle, out, static_cast<ULONG>(n));
  }
}

}  // namespace denlo::console
