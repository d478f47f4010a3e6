// SPDX-License-Identifier: MIT
// The Linux locale presented as OS/2's two system language sources.
#include <cstdlib>
#include <cstring>

#include "os2_internal.h"

namespace denlo::os2 {

namespace {

struct LocaleLanguage {
  const char* language;  // the locale's language, before '_', '.' or '@'
  const char* region;    // nullptr: any region
  char mark;             // byte 46 of the system level file
  const char* letters;   // message 0 of the system message file
};

// First match wins, so a region row stands before its language's catch-all.
const LocaleLanguage kLocaleLanguages[] = {
    {"de", nullptr, 'G', "J N A W I"}, {"fr", "CA", 'C', "O N A R I"},
    {"fr", nullptr, 'F', "O N A R I"}, {"fi", nullptr, 'F', "K E P U I"},
    {"da", nullptr, 'D', "J N A F I"}, {"nl", nullptr, 'H', "J N A H N"},
    {"ko", nullptr, 'H', "Y N A R I"}, {"it", nullptr, 'I', "S N A R I"},
    {"nb", nullptr, 'N', "J N A F I"}, {"nn", nullptr, 'N', "J N A F I"},
    {"no", nullptr, 'N', "J N A F I"}, {"es", nullptr, 'S', "S N A R I"},
    {"sv", nullptr, 'W', "J N A F I"}, {"ja", nullptr, 'J', "Y N A R I"},
    {"pt", "BR", 'B', "S N A R I"},    {"pt", nullptr, 'P', "S N A R I"},
    {"zh", "TW", 'T', "Y N A R I"},    {"pl", nullptr, 'O', "T N A P I"},
};
const LocaleLanguage kEnglish = {"en", nullptr, '0', "Y N A R I"};

const char* LocaleName() {
  const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

// Whether `text`, up to the first of `stops` or its end, is exactly `word`.
bool PartEquals(const char* text, const char* stops, const char* word) {
  size_t length = std::strcspn(text, stops);
  return std::strlen(word) == length && std::strncmp(text, word, length) == 0;
}

const LocaleLanguage& CurrentLanguage() {
  const char* locale = LocaleName();
  if (locale == nullptr) return kEnglish;
  const char* regionStart = locale + std::strcspn(locale, "_.@");
  const char* region = *regionStart == '_' ? regionStart + 1 : nullptr;
  for (const LocaleLanguage& row : kLocaleLanguages) {
    if (!PartEquals(locale, "_.@", row.language)) continue;
    if (row.region == nullptr) return row;
    if (region != nullptr && PartEquals(region, ".@", row.region)) return row;
  }
  return kEnglish;  // also C and POSIX
}

}  // namespace

char Os2LocaleLanguageMark() { return CurrentLanguage().mark; }

const char* Os2LocaleAnswerLetters() { return CurrentLanguage().letters; }

}  // namespace denlo::os2
