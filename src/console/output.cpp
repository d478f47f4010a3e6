// SPDX-License-Identifier: MIT
// The program's standard output: one buffer over its handle, written with
// DosWrite, so that every failed write is seen with its code.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "owners.h"

namespace denlo::console {
using namespace os2;

namespace {

constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kLocalText = 4096;  // longer texts that do not fit are formatted on the heap
constexpr char kFailureFormat[] = "%s: cannot write the output: %s (rc=%u)\n";
constexpr size_t kFailureLineSize = 160;  // room for the format, a program name, the longest cause
constexpr char kDefaultProgram[] = "denlo";

// What a failure means where the system said nothing more.
struct FailureText {
  APIRET code;
  const char* text;
};
constexpr FailureText kFailureTexts[] = {
    {ERROR_FILE_NOT_FOUND, "file not found"},
    {ERROR_PATH_NOT_FOUND, "path not found"},
    {ERROR_TOO_MANY_OPEN_FILES, "too many open files"},
    {ERROR_ACCESS_DENIED, "access denied"},
    {ERROR_INVALID_HANDLE, "invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_NOT_SAME_DEVICE, "not on the same device"},
    {ERROR_GEN_FAILURE, "general failure"},
    {ERROR_SHARING_VIOLATION, "in use by another process"},
    {ERROR_FILE_EXISTS, "file exists"},
    {ERROR_INVALID_PARAMETER, "invalid parameter"},
    {ERROR_DISK_FULL, "no space left on device"},
    {ERROR_FILENAME_EXCED_RANGE, "file name too long"},
};
constexpr char kUnknownCause[] = "unknown cause";
constexpr char kClosedCause[] = "standard output is not open for writing";

struct Output {
  bool lineByLine;
  size_t used;
  APIRET failure;  // the first failed write; nothing is written after it
  PCSZ cause;      // what happened then
  PCSZ program;
  char block[kBlockSize];
};
Output gOutput = {true, 0, NO_ERROR, nullptr, kDefaultProgram, {}};

void SetFailure(APIRET rc, PCSZ cause) {
  if (gOutput.failure != NO_ERROR) return;
  gOutput.failure = rc;
  gOutput.cause = cause;
}

// Writes all of `text` to `handle`. The first failure of standard output is
// kept, and nothing more is written there after it; a failure to write to
// standard error leaves nowhere to say so.
void WriteAll(HFILE handle, const void* text, size_t length) {
  const bool standardOutput = handle == kStandardOutput;
  if (length == 0 || (standardOutput && gOutput.failure != NO_ERROR)) return;
  ULONG written = 0;
  const APIRET rc = DosWrite(handle, text, ULONG(length), &written);
  if (rc != NO_ERROR && standardOutput) SetFailure(rc, FailureCause(rc));
}

// Fills the block and writes it each time it is full, so that files and
// pipes get whole blocks.
void Append(const char* text, size_t length) {
  while (length > 0) {
    const size_t room = kBlockSize - gOutput.used;
    const size_t taken = length < room ? length : room;
    std::memcpy(gOutput.block + gOutput.used, text, taken);
    gOutput.used += taken;
    text += taken;
    length -= taken;
    if (gOutput.used == kBlockSize) FlushOutput();
  }
}

// Formats a text of `length` bytes outside the block and hands it to
// `write`. The text is built on the stack, or on the heap when it is too
// long for that; answers false when the heap has no room for it.
template <typename Write>
bool Formatted(size_t length, const char* format, va_list args, Write write) {
  char local[kLocalText];
  os2::Array<char> heap;
  char* text = local;
  if (length >= sizeof local) {
    if (!heap.Allocate(length + 1)) return false;
    text = heap.get();
  }
  std::vsnprintf(text, length + 1, format, args);
  write(text, length);
  return true;
}

// Appends a text that does not fit the rest of the block, so it has to be
// formatted elsewhere first.
void AppendFormatted(size_t length, const char* format, va_list args) {
  if (!Formatted(length, format, args, Append)) {
    SetFailure(ERROR_NOT_ENOUGH_MEMORY, FailureCause(ERROR_NOT_ENOUGH_MEMORY));
  }
}

}  // namespace

const char* FailureCause(APIRET code) {
  PCSZ cause = nullptr;
  if (Os2QueryFailureCause(code, &cause) == NO_ERROR && cause != nullptr) return cause;
  for (const FailureText& entry : kFailureTexts) {
    if (entry.code == code) return entry.text;
  }
  return kUnknownCause;
}

#ifdef DENLO_TEST_SEAMS
void ResetOutput() { gOutput = Output{true, 0, NO_ERROR, nullptr, kDefaultProgram, {}}; }
#endif

void SetUpOutput(PCSZ program) {
  if (program != nullptr) gOutput.program = program;
  // A standard handle that is not open is held by the null device, so that
  // no file opened later gets its number; a closed standard output is still
  // a failure of the output.
  ULONG closed = 0;
  // Without the null device a closed handle stays closed; for standard
  // output the check below names that failure.
  (void)Os2HoldStandardHandles(&closed);
  ULONG type = HANDTYPE_FILE;
  ULONG attribute = 0;
  APIRET rc = DosQueryHType(kStandardOutput, &type, &attribute);
  PCSZ cause = nullptr;
  if ((closed & (ULONG(1) << kStandardOutput)) != 0) {
    rc = ERROR_INVALID_HANDLE;
    cause = kClosedCause;
  }
  if (rc != NO_ERROR) SetFailure(rc, cause != nullptr ? cause : FailureCause(rc));
  gOutput.lineByLine = rc == NO_ERROR && type == HANDTYPE_DEVICE && (attribute & DAW_STDOUT) != 0;
}

void PrintOutput(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const size_t start = gOutput.used;
  const size_t room = kBlockSize - start;
  const int n = std::vsnprintf(gOutput.block + start, room, format, args);
  va_end(args);
  if (n > 0 && size_t(n) < room) {
    gOutput.used += size_t(n);
  } else if (n > 0) {
    AppendFormatted(size_t(n), format, again);
  }
  va_end(again);
  if (n <= 0 || !gOutput.lineByLine) return;
  // On a terminal each line is shown as soon as it is complete.
  if (gOutput.used > 0 && std::memchr(gOutput.block, '\n', gOutput.used) != nullptr) FlushOutput();
}

void PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    Formatted(size_t(n), format, again, [](const char* text, size_t length) {
      WriteStandardHandle(kStandardError, text, ULONG(length));
    });
  }
  va_end(again);
}

void WriteOutput(const char* text, size_t length) {
  if (text == nullptr || length == 0) return;
  Append(text, length);
  if (gOutput.lineByLine && std::memchr(text, '\n', length) != nullptr) FlushOutput();
}

void FlushOutput() {
  WriteAll(kStandardOutput, gOutput.block, gOutput.used);
  gOutput.used = 0;
}

// Into a file or a pipe a message for standard output joins the block: the
// bytes stay in their order, and a reader is woken once, not per message.
void WriteStandardHandle(HFILE handle, const void* text, ULONG length) {
  if (handle == kStandardOutput && !gOutput.lineByLine) {
    Append(static_cast<const char*>(text), length);
    return;
  }
  FlushOutput();
  WriteAll(handle, text, length);
}

APIRET QueryOutputFailure() { return gOutput.failure; }

APIRET EndOutput(APIRET code) {
  FlushOutput();
  const APIRET failure = gOutput.failure;
  if (failure == NO_ERROR) return code;
  gOutput.failure = NO_ERROR;
  char line[kFailureLineSize];
  const int n = std::snprintf(line, sizeof line, kFailureFormat, gOutput.program, gOutput.cause,
                              unsigned(failure));
  if (n > 0) WriteAll(kStandardError, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
  return failure;
}

}  // namespace denlo::console
