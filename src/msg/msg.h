// SPDX-License-Identifier: MIT
// Numbered messages in the user's language, from the catalogue carried in
// the program; the system's language selection.
#pragma once

#include "os2.h"

namespace denlo::msg {
using namespace os2;

// The message area: the three catalogue files in their stored layout.
extern const unsigned char MessageCatalogue[];
extern const ULONG kMessageCatalogueSize;  // 2418

// The retrieval entry: the area's address goes in front of the arguments.
APIRET DosGetMessage(PCHAR* table, ULONG count, PCHAR buffer, ULONG length, ULONG number,
                     PCSZ fileName, PULONG messageLength);

struct LanguageRule {
  const char* letters;  // accepted language marks; nullptr ends the table
  const char* code;
  const char* pattern;  // "*" or the compressed answer letters
};
static_assert(sizeof(LanguageRule) == 3 * sizeof(const char*), "three texts");
extern const LanguageRule LanguageRuleTable[];

const char* QuerySystemLanguage();  // three letters, valid for the run

struct MessageSetup {
  const void* reserved1;
  const char* title;         // optional; shown before every message
  const void* reserved2;
  const char* baseName;      // required, at most 5 characters
  const char* variableName;  // optional: the language variable
};
static_assert(sizeof(MessageSetup) == 5 * sizeof(void*), "five fields, one pointer wide each");

constexpr ULONG kSystemMessage = 0xFFFF;  // ShowMessage: system message number rc

// 87 for a missing setup, a missing base name or one of more than 5
// characters (the file name would not fit 8.3); nothing changes then.
APIRET InitMessages(const MessageSetup* setup);
// Insertions are const char* strings for %1..%9, as many as the text marks
// (at most 9 are read). Texts, title and insertions are code page 850, like
// the catalogue; they are written as UTF-8, each CR LF as LF. A title of
// more than 2041 characters is not shown.
ULONG ShowMessage(ULONG number, ULONG rc, ...);
const char* GetMessageFileName();
char* TrimBlanks(char* text);

}  // namespace denlo::msg
