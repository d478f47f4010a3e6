// SPDX-License-Identifier: MIT
// Finds the installed system's language. The system level file holds a
// language mark, and the system's message 0 holds the answer letters (yes,
// no, ...); a table of rules maps the two to a language code.
#include <cstdio>
#include <cstring>

#include "msg.h"
#include "msg_internal.h"
#include "owners.h"
#include "ufil4.h"

namespace denlo::msg {
using namespace os2;
using namespace ufil4;

const LanguageRule LanguageRuleTable[] = {
    {"0_", "eng", "YNARI"}, {"D", "dan", "*"},     {"F", "fra", "ONARI"}, {"F", "fin", "*"},
    {"G", "deu", "*"},      {"H", "ndl", "JNAHN"}, {"H", "kor", "*"},     {"I", "ita", "*"},
    {"N", "nor", "*"},      {"S", "esp", "*"},     {"W", "swe", "*"},     {"J", "jpn", "*"},
    {"P", "ptg", "*"},      {"B", "ptb", "*"},     {"C", "frc", "*"},     {"T", "twn", "*"},
    {"O", "pol", "*"},      {"0", "pol", "TNAPI"}, {nullptr, nullptr, nullptr},
};

namespace {

constexpr char kSysLevelFormat[] = "%c:\\os2\\install\\syslevel.os2";
constexpr LONG kMarkOffset = 46;
constexpr ULONG kOpenExisting = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG kOpenReadShared = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;
constexpr ULONG kLettersBufferSize = 20;

// Copies `text` to `out` without its blanks and control characters. `out`
// must have room for `size` + 1 bytes.
void Compress(const char* text, size_t size, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
    if (!IsMessageBlank(static_cast<unsigned char>(text[i]))) out[n++] = text[i];
  }
  out[n] = '\0';
}

// Whether `letters` lists `mark`. Not strchr: it finds the terminator, so it
// would accept a mark byte of zero, which no rule lists.
bool Accepts(const char* letters, char mark) {
  for (; *letters != '\0'; ++letters) {
    if (*letters == mark) return true;
  }
  return false;
}

const char* MatchRule(char mark, const char* letters) {
  for (const LanguageRule* rule = LanguageRuleTable; rule->letters != nullptr; ++rule) {
    if (Accepts(rule->letters, mark) &&
        (rule->pattern[0] == '*' || std::strcmp(rule->pattern, letters) == 0)) {
      return rule->code;
    }
  }
  return kEnglishCode;
}

// Reads the language from the system level file, which is open as `file`.
const char* LanguageOf(HFILE file) {
  ULONG position = 0;
  // Not checked: the read below finds out whether the mark is there.
  (void)DosSetFilePtr(file, kMarkOffset, FILE_BEGIN, &position);
  char mark = 0;
  ULONG read = 0;
  if (DosRead(file, &mark, 1, &read) != NO_ERROR || read != 1) return kEnglishCode;
  char text[kLettersBufferSize] = {};
  ULONG length = 0;
  if (DosGetMessage(nullptr, 0, text, sizeof text, 0, kSystemMessageFile, &length) != NO_ERROR) {
    return kEnglishCode;
  }
  char letters[kLettersBufferSize + 1];
  Compress(text, sizeof text, letters);
  return MatchRule(mark, letters);
}

}  // namespace

const char* QuerySystemLanguage() {
  char path[CCHMAXPATH];
  std::snprintf(path, sizeof path, kSysLevelFormat, QueryBootDrive());
  HFILE file = 0;
  ULONG action = 0;
  if (DosOpen(path, &file, &action, 0, FILE_NORMAL, kOpenExisting, kOpenReadShared, nullptr) !=
      NO_ERROR) {
    return kEnglishCode;
  }
  const os2::File held(file);  // closed once the language is read
  return LanguageOf(file);
}

}  // namespace denlo::msg
