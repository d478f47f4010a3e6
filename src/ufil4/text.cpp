// SPDX-License-Identifier: MIT
// Small routines on NUL-terminated byte strings, bytes taken unsigned.
#include <cstring>

#include "ufil4.h"

namespace denlo::ufil4 {

namespace {

constexpr unsigned char kLastBlank = 32;
constexpr char kBlank = ' ';

}  // namespace

// Walks back from both ends over the shorter length and gives second minus first at the first
// differing byte: "a.c" against "b.c" gives 98 - 97 = 1. A text that is the tail of the other,
// such as ".c" and "b.c", gives 0. A null first gives 0 before second is looked at.
LONG CompareTail(PCSZ first, PCSZ second) {
  if (first == nullptr) return 0;
  if (second == nullptr) return 1;
  size_t firstLength = std::strlen(first);
  size_t secondLength = std::strlen(second);
  size_t n = firstLength < secondLength ? firstLength : secondLength;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(first) + firstLength;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(second) + secondLength;
  for (size_t i = 0; i < n; ++i) {
    --a;
    --b;
    if (*a != *b) return LONG(*b) - LONG(*a);
  }
  return 0;
}

char* StripChar(char* text, char c) {
  if (text == nullptr || c == '\0') return text;
  size_t skip = 0;
  while (text[skip] == c) ++skip;
  size_t length = std::strlen(text + skip);
  // The ranges overlap, which memmove allows; the extra byte carries the NUL along to the front.
  std::memmove(text, text + skip, length + 1);
  while (length > 0 && text[length - 1] == c) text[--length] = '\0';
  return text;
}

char* StripSpaces(char* text) { return StripChar(text, kBlank); }

const char* SkipWhitespace(const char* text) {
  if (text == nullptr) return nullptr;
  while (*text != '\0' && static_cast<unsigned char>(*text) <= kLastBlank) ++text;
  return text;
}

}  // namespace denlo::ufil4
