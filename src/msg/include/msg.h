// SPDX-License-Identifier: MIT
// Numbered messages in the user's language, taken from the catalogue that is
// built into the program, and the choice of the system's language.
#pragma once

#include "os2.h"

namespace denlo::msg {
using os2::APIRET;
using os2::PCHAR;
using os2::PCSZ;
using os2::PULONG;
using os2::ULONG;

// The message area: the three message files of the catalogue, laid out as
// they are stored.
extern const unsigned char MessageCatalogue[];
extern const ULONG kMessageCatalogueSize;  // 2418

// Fetches a message from the program's own message area: DosTrueGetMessage
// without the area argument.
[[nodiscard]] APIRET DosGetMessage(PCHAR* table, ULONG count, PCHAR buffer, ULONG length,
                                   ULONG number, PCSZ fileName, PULONG messageLength);

struct LanguageRule {
  const char* letters;  // accepted language marks; nullptr ends the table
  const char* code;
  const char* pattern;  // "*" or the compressed answer letters
};
static_assert(sizeof(LanguageRule) == 3 * sizeof(const char*), "three texts");
extern const LanguageRule LanguageRuleTable[];

const char* QuerySystemLanguage();  // a three-letter code, valid for the whole run

struct MessageSetup {
  const void* reserved1;
  const char* title;         // optional; shown before every message
  const void* reserved2;
  const char* baseName;      // required, at most 5 characters
  const char* variableName;  // optional: the language variable
};
static_assert(sizeof(MessageSetup) == 5 * sizeof(void*), "five fields, one pointer wide each");

// As ShowMessage's number: show the system's message number `rc` instead.
constexpr ULONG kSystemMessage = 0xFFFF;

// Answers 87, and changes nothing, when the setup or its base name is
// missing or the base name has more than 5 characters (the file name would
// not fit 8.3).
[[nodiscard]] APIRET InitMessages(const MessageSetup* setup);
// The insertions are const char* strings for %1 to %9. As many are read as
// the text marks, at most 9. Texts, title and insertions are in code page
// 850, like the catalogue, and are written as UTF-8 with each CR LF as LF.
// A title of more than 2041 characters is not shown. Answers `rc` (1 before
// a set-up that succeeded), so that a caller can return what it shows.
APIRET ShowMessage(ULONG number, APIRET rc, ...);
const char* GetMessageFileName();
// Messages as before the first InitMessages: not set up, no file chosen.
// For the tests, which run many cases in one process: only the testing
// build has it (DENLO_TEST_SEAMS).
#ifdef DENLO_TEST_SEAMS
void ResetMessages();
#endif
char* TrimBlanks(char* text);

}  // namespace denlo::msg
