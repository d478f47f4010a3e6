// SPDX-License-Identifier: MIT
// The denlo command: the process tree of the running system (or of a dump),
// optionally cut down to the processes whose path holds a given part.
#include <cstring>

#include "base.h"
#include "console.h"
#include "msg.h"
#include "owners.h"
#include "procsrc.h"
#include "app.h"

namespace denlo::app {
using namespace console;
using namespace msg;
using namespace os2;
using namespace procsrc;

namespace {

constexpr char kProgram[] = "denlo";
// DENLO_VERSION comes from the build: it is the project's version.
constexpr char kBanner[] =
    "\nDENLO V" DENLO_VERSION " - the process tree, on Linux, by the DENLO developers";
constexpr char kHelpPrefix[] = "/?";
constexpr char kMessageBaseName[] = "denlo";
constexpr char kLanguageVariable[] = "DENLO_LANGUAGE";
// Each listing line reads as "%04x %-3s %*s%s\n" would print the pid, the
// session type, depth * 4, " " and the name, but it is put together
// without the formatter. The indent is one blank at depth 0 and four per
// level from depth 1 on.
constexpr ULONG kIndentPerLevel = 4;
constexpr ULONG kFewestPidDigits = 4;
constexpr ULONG kMostPidDigits = 8;
constexpr ULONG kBitsPerDigit = 4;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kIndentInLine = 128;  // a deeper indent is written in pieces of this size
constexpr ULONG kFetchAhead = 8;  // how many entries ahead the listing prefetches
constexpr size_t kCacheLine = 64;
constexpr size_t kLineRoom = kMostPidDigits + 1 + kSessionTypeWidth + 1 + kIndentInLine +
                             kProcessNameSize;

enum : ULONG { kMessageHelp = 1, kMessageHeader = 2, kMessageNoStatus = 3, kMessageNoMemory = 4 };

// The options every Linux command knows, compared with the argument exactly
// as it was given; any other argument is the filter.
enum class Request { kList, kHelp, kVersion };
struct Option {
  const char* text;
  Request request;
};
constexpr Option kOptions[] = {
    {"-h", Request::kHelp},
    {"--help", Request::kHelp},
    {"-?", Request::kHelp},
    {"--version", Request::kVersion},
};

// Writes `value` as "%04x" would: lower-case digits, at least four.
// Returns the number of digits.
size_t PutHex(char* out, ULONG value) {
  ULONG digits = kFewestPidDigits;
  while (digits < kMostPidDigits && (value >> (kBitsPerDigit * digits)) != 0) ++digits;
  for (ULONG i = 0; i < digits; ++i) {
    out[i] = kHexDigits[(value >> (kBitsPerDigit * (digits - 1 - i))) & 0xF];
  }
  return digits;
}

Request RequestOf(const char* filter) {
  if (filter == nullptr) return Request::kList;
  if (std::strncmp(filter, kHelpPrefix, sizeof(kHelpPrefix) - 1) == 0) return Request::kHelp;
  for (const Option& option : kOptions) {
    if (std::strcmp(filter, option.text) == 0) return option.request;
  }
  return Request::kList;
}

void UpperCaseAscii(char* text) {
  for (; *text != '\0'; ++text) *text = base::FoldAscii(*text);
}

void PrintEntries(const TreeEntry* entries, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    // Fetches the flags and the start of the path of an entry a few lines
    // ahead, so that they are in the cache by the time it is printed.
    // Without it, READ of 1,000,000 records took 1.25 times as long
    // (bench/run, the row "READ 1,000,000 processes, into a file: denlo /
    // floor_read").
    if (count - i > kFetchAhead) {
      const TreeEntry* ahead = &entries[i + kFetchAhead];
      __builtin_prefetch(&ahead->selected);
      __builtin_prefetch(&ahead->details.fullName[0]);
      __builtin_prefetch(&ahead->details.fullName[kCacheLine - 1]);
    }
    // The output is flushed per line only on a terminal. No numbered message
    // comes between the lines, so writing in blocks keeps every byte in order.
    if (entries[i].selected != 0) PrintListingLine(&entries[i]);
  }
}

// Counts the processes, builds the tree and lists it; returns the exit code.
APIRET ListProcessTree(void* status, const char* filter) {
  ULONG count = 0;
  APIRET rc = EnumChildProcesses(status, kAllProcesses, nullptr, &count);
  if (rc != NO_ERROR) return rc;
  os2::Array<TreeEntry> entries;
  if (!entries.Allocate(count == 0 ? 1 : count)) {
    return ShowMessage(kMessageNoMemory, ERROR_NOT_ENOUGH_MEMORY);
  }
  ShowMessage(kMessageHeader, NO_ERROR);
  TreeEntry* cursor = entries.get();
  rc = BuildProcessTree(status, &cursor, count, nullptr, 0, 0, filter);
  // The builder fills the entries front to back, so the ones behind the
  // cursor were never reached: they are neither cleared nor printed.
  PrintEntries(entries.get(), ULONG(cursor - entries.get()));
  // The lines already listed stay; the message tells the user that they may
  // not be the whole tree.
  if (rc == ERROR_NOT_ENOUGH_MEMORY) return ShowMessage(kMessageNoMemory, rc);
  return rc;
}

APIRET Run(char* filter, Request request, void** status) {
  MessageSetup setup = {};
  setup.baseName = kMessageBaseName;
  setup.variableName = kLanguageVariable;
  APIRET rc = InitMessages(&setup);
  if (rc != NO_ERROR) {
    PrintOutput("internal error: cannot initialize error message system.\n");
    return rc;
  }
  if (request == Request::kVersion) {
    PrintOutput("%s\n", kBanner + 1);  // the banner's line, without the empty one before it
    return NO_ERROR;
  }
  if (request == Request::kHelp) {
    PrintOutput("%s", kBanner);
    FlushOutput();
    return ShowMessage(kMessageHelp, NO_ERROR);
  }
  rc = QueryProcessStatus(status, sizeof(TreeEntry));
  if (rc != NO_ERROR) return ShowMessage(kMessageNoStatus, rc);
  return ListProcessTree(*status, filter);
}

}  // namespace

// Depths stay far below 2^29, since every level needs an entry of its own.
// Only from there on would the width that printf takes as an int turn
// negative, so the line always matches what printf would give.
void PrintListingLine(const TreeEntry* entry) {
  char line[kLineRoom];
  size_t used = PutHex(line, entry->details.pid);
  line[used++] = ' ';
  const char* type = SessionTypeName(entry->details.sessionType);
  for (size_t i = 0; i < kSessionTypeWidth; ++i) {
    line[used + i] = *type != '\0' ? *type++ : ' ';
  }
  used += kSessionTypeWidth;
  line[used++] = ' ';
  uint64_t blanks = uint64_t(entry->depth) * kIndentPerLevel;
  if (blanks == 0) blanks = 1;  // at depth 0, %*s still prints its " "
  for (; blanks > kIndentInLine; blanks -= kIndentInLine) {
    std::memset(line + used, ' ', kIndentInLine);
    WriteOutput(line, used + kIndentInLine);
    used = 0;
  }
  std::memset(line + used, ' ', size_t(blanks));
  used += size_t(blanks);
  const ProcessDetails* d = &entry->details;
  used += PrintableName(d->fullName[0] != '\0' ? d->fullName : d->processName, line + used,
                        kProcessNameSize);
  line[used++] = '\n';
  WriteOutput(line, used);
}

int DenloMain(int argc, char** argv) {
  SetUpOutput(kProgram);
  char* filter = nullptr;
  Request request = Request::kList;
  if (argc > 1 && argv[1] != nullptr) {
    filter = argv[1];
    request = RequestOf(filter);
    UpperCaseAscii(filter);
  }
  void* status = nullptr;
  const APIRET rc = Run(filter, request, &status);
  if (status != nullptr) FreeProcessStatus(status);
  return int(EndOutput(rc));
}

}  // namespace denlo::app
