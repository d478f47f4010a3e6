// SPDX-License-Identifier: MIT
// Numbered messages: the choice of the message file, and the output of a
// message to standard output or standard error.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base.h"
#include "console.h"
#include "msg.h"
#include "msg_internal.h"

namespace denlo::msg {
using namespace os2;

namespace {

constexpr size_t kMaxBaseName = 5;
constexpr size_t kCodeLength = 3;
constexpr size_t kFileNameSize = 13;  // an 8.3 name and its terminator
constexpr char kFileNameFormat[] = "%s%s.msg";
constexpr ULONG kTestBufferSize = 32;
constexpr size_t kTextBufferSize = 2048;
constexpr size_t kTitleBufferSize = 2048;
constexpr char kTitleFormat[] = "\r\n%s\r\n\r\n";
// The formatted line and its terminator must fit the buffer.
constexpr size_t kMaxTitle = kTitleBufferSize - 1 - (sizeof kTitleFormat - 1 - 2);
static_assert(kMaxTitle == 2041, "six characters of the title line are the format's");
static_assert(kTextBufferSize <= console::kCodePage850Piece &&
                  kTitleBufferSize <= console::kCodePage850Piece,
              "a message and a title each leave in one write");
constexpr size_t kMaxInsertions = 9;
constexpr size_t kFinalLineEnd = 2;
constexpr char kNotInitialized[] = "internal error: message system not initialized.\n";

struct MessageState {
  bool initialized;
  char fileName[kFileNameSize];
  MessageSetup setup;
};

MessageState gState = {};

// ------------------------------------------------------------ set-up

// Reads the language code from the environment variable `variable`. The
// value counts only when it has exactly 3 characters once blanks are
// trimmed. Its length is counted in place, so a value of any length is safe.
bool LanguageFromEnvironment(const char* variable, char* code) {
  PCSZ value = nullptr;
  if (variable == nullptr || DosScanEnv(variable, &value) != NO_ERROR || value == nullptr) {
    return false;
  }
  while (IsMessageBlank(static_cast<unsigned char>(*value))) ++value;
  size_t length = std::strlen(value);
  while (length > 0 && IsMessageBlank(static_cast<unsigned char>(value[length - 1]))) --length;
  if (length != kCodeLength) return false;
  std::memcpy(code, value, kCodeLength);
  code[kCodeLength] = '\0';
  return true;
}

// Builds the message file name for language `code` and fetches message 0
// from that file, which shows whether the file can be used.
APIRET TestMessageFile(const char* code) {
  std::snprintf(gState.fileName, sizeof gState.fileName, kFileNameFormat, gState.setup.baseName,
                code);
  char text[kTestBufferSize] = {};
  ULONG length = 0;
  return DosGetMessage(nullptr, 0, text, sizeof text, 0, gState.fileName, &length);
}

bool ValidBaseName(const char* name) {
  if (name == nullptr) return false;
  size_t length = 0;
  while (length <= kMaxBaseName && name[length] != '\0') ++length;
  return length <= kMaxBaseName;
}

// ------------------------------------------------------------ output

// Counts the insertions a text asks for: the highest digit that follows a
// '%'. The count stops at the first '%' that no digit follows.
ULONG CountInsertions(const char* text, size_t size) {
  ULONG highest = 0;
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
    if (text[i] != '%') continue;
    if (i + 1 >= size || text[i + 1] < '0' || text[i + 1] > '9') break;
    ULONG digit = static_cast<ULONG>(text[i + 1] - '0');
    if (digit > highest) highest = digit;
  }
  return highest < kMaxInsertions ? highest : kMaxInsertions;
}

void Fetch(PCHAR* table, ULONG count, char* text, const char* file, ULONG number) {
  std::memset(text, 0, kTextBufferSize);
  ULONG length = 0;
  // A failed fetch is not reported: whatever the buffer holds is shown.
  (void)DosGetMessage(table, count, text, kTextBufferSize, number, file, &length);
}

// A title that would not fit its buffer is not shown.
void WriteTitle() {
  const char* title = gState.setup.title;
  if (title == nullptr || base::BoundedLength(title, kMaxTitle + 1) > kMaxTitle) return;
  char line[kTitleBufferSize];
  int length = std::snprintf(line, sizeof line, kTitleFormat, title);
  if (length > 0) console::WriteCodePage850(console::kStandardOutput, line, size_t(length));
}

}  // namespace

APIRET InitMessages(const MessageSetup* setup) {
  if (gState.initialized) return NO_ERROR;
  if (setup == nullptr || !ValidBaseName(setup->baseName)) return ERROR_INVALID_PARAMETER;
  gState.setup = *setup;
  char code[kCodeLength + 1];
  if (!LanguageFromEnvironment(setup->variableName, code)) {
    std::snprintf(code, sizeof code, "%s", QuerySystemLanguage());
  }
  APIRET rc = TestMessageFile(code);
  if (rc != NO_ERROR) rc = TestMessageFile(kEnglishCode);
  gState.initialized = rc == NO_ERROR;
  return rc;
}

APIRET ShowMessage(ULONG number, APIRET rc, ...) {
  HFILE channel = rc == 0 ? console::kStandardOutput : console::kStandardError;
  if (!gState.initialized) {
    console::PrintOutput("%s", kNotInitialized);
    return 1;
  }
  bool system = number == kSystemMessage;
  const char* file = system ? kSystemMessageFile : gState.fileName;
  ULONG wanted = system ? rc : number;
  char text[kTextBufferSize];
  Fetch(nullptr, 0, text, file, wanted);
  ULONG count = CountInsertions(text, sizeof text);
  if (count > 0) {
    PCHAR table[kMaxInsertions];
    va_list args;
    va_start(args, rc);
    for (ULONG i = 0; i < count; ++i) table[i] = const_cast<PCHAR>(va_arg(args, const char*));
    va_end(args);
    Fetch(table, count, text, file, wanted);
  }
  size_t length = base::BoundedLength(text, sizeof text);  // a full buffer has no terminator
  if (rc == 0 && length >= kFinalLineEnd) length -= kFinalLineEnd;
  WriteTitle();
  console::WriteCodePage850(channel, text, length);
  return rc;
}

const char* GetMessageFileName() { return gState.fileName; }

#ifdef DENLO_TEST_SEAMS
void ResetMessages() { gState = MessageState{}; }
#endif

char* TrimBlanks(char* text) {
  if (text == nullptr) return text;
  const char* start = text;
  while (IsMessageBlank(static_cast<unsigned char>(*start))) ++start;
  size_t length = std::strlen(start);
  std::memmove(text, start, length + 1);
  while (length > 0 && IsMessageBlank(static_cast<unsigned char>(text[length - 1]))) {
    text[--length] = '\0';
  }
  return text;
}

}  // namespace denlo::msg
