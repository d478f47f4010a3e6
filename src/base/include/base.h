// SPDX-License-Identifier: MIT
// Small tools for every module, the layer's own code included, that are
// not OS/2's and need nothing but the language: the ASCII case fold and the
// comparisons made with it, a bounded length and the file-name part of a
// path.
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

// Whether the first `limit` bytes of `a` and `b`, at most, are the same but
// for the case of ASCII letters. A terminator in both ends the comparison
// before `limit`, so either text may fill a buffer of `limit` bytes
// unterminated.
constexpr bool SameIgnoringAsciiCase(const char* a, const char* b, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    if (a[i] == '\0') break;
  }
  return true;
}

// Whether the terminated `text` begins with the terminated `prefix`, ASCII
// case aside. Nothing behind the terminator of a shorter `text` is read.
constexpr bool StartsIgnoringAsciiCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (FoldAscii(*text) != FoldAscii(*prefix)) return false;
  }
  return true;
}

// Whether `part` occurs in `text`, ASCII case aside. `text` ends at its
// terminator or after `limit` bytes, whichever comes first, so it may fill
// its buffer unterminated. An empty text holds no part, not even an empty
// one.
constexpr bool ContainsIgnoringAsciiCase(const char* text, size_t limit, const char* part) {
  for (size_t start = 0; start < limit && text[start] != '\0'; ++start) {
    size_t n = 0;
    while (part[n] != '\0' && start + n < limit &&
           FoldAscii(text[start + n]) == FoldAscii(part[n])) {
      ++n;
    }
    if (part[n] == '\0') return true;
  }
  return false;
}

// The length of `text`, counted up to `limit` at most: no byte at or
// behind text[limit] is read, so `text` may fill its buffer unterminated.
constexpr size_t BoundedLength(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

// Where the file-name part of `path` begins: behind its last '\' or '/',
// whichever comes later; at 0, all of it, when it holds neither. `path` ends
// at its terminator or after `limit` bytes, whichever comes first.
constexpr size_t FileNameOffset(const char* path, size_t limit) {
  size_t offset = 0;
  for (size_t i = 0; i < limit && path[i] != '\0'; ++i) {
    if (path[i] == '\\' || path[i] == '/') offset = i + 1;
  }
  return offset;
}

}  // namespace denlo::base
