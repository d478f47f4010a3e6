// SPDX-License-Identifier: MIT
// What reaches the terminal: the program's standard output and standard
// error, and the form of the text written there. Every line ends in LF and
// is UTF-8: names that come from outside are made safe for a terminal, and
// the messages' code page 850 is converted.
#pragma once

#include <cstddef>

#include "os2.h"

namespace denlo::console {

constexpr os2::HFILE kStandardOutput = 1;
constexpr os2::HFILE kStandardError = 2;

// ---------------------------------------------------------------- output
// Standard output is buffered: line by line on a terminal and in 64 KiB
// blocks into files and pipes, written with DosWrite. After the first
// failed write nothing more is written there, and the failure is kept for
// EndOutput. Until SetUpOutput has looked at the handle, output goes line
// by line. `program` must be a static text; it names the program in the
// failure line.
void SetUpOutput(os2::PCSZ program);
void PrintOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line for standard error, written at once after what the buffer holds.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// `length` bytes of `text` as they are, buffered as PrintOutput's.
void WriteOutput(const char* text, size_t length);
void FlushOutput();
// For the numbered messages. A text for standard error, or for standard
// output on a terminal, is written straight to the handle once the buffer
// is flushed. A text for standard output into a file or a pipe joins the
// buffer instead. Either way every byte keeps its order.
void WriteStandardHandle(os2::HFILE handle, const void* text, os2::ULONG length);
// The first failed write to standard output, 0 when there was none.
[[nodiscard]] os2::APIRET QueryOutputFailure();
// Flushes the buffer and answers `code`. If a write to standard output
// failed, it writes one line on standard error instead that names the
// failure, its cause and its code ("PROGRAM: cannot write the output:
// broken pipe (rc=31)"), forgets the failure and answers its code.
[[nodiscard]] os2::APIRET EndOutput(os2::APIRET code);
// Describes failure `code` in plain English, to be shown beside the code.
// If the last failed call of this thread gave that code, the text is what
// the system said then ("broken pipe", "permission denied"); otherwise it is
// what the code means. Ask right after the call that failed. The text is
// static.
const char* FailureCause(os2::APIRET code);
// Standard output as a new process has it: line by line, nothing held, no
// failure kept, the default program name. Held bytes are dropped, not
// written. For the tests, which run many cases in one process: only the
// testing build has it (DENLO_TEST_SEAMS).
#ifdef DENLO_TEST_SEAMS
void ResetOutput();
#endif

// ---------------------------------------------------------------- text
// Copies `text` to `out` in a form that may safely reach a terminal. Every
// byte that is not part of a well-formed UTF-8 sequence becomes one '?', and
// so does every control character (U+0001-U+001F, DEL, U+0080-U+009F) and
// every invisible format character (U+061C, U+200B-U+200F, U+2028-U+202E,
// U+2060-U+2069, U+FEFF). Everything else stays as it is, so the result is
// never longer than `text`. `out` has room for `size` bytes: the result
// stops before the first character that does not fit, and is always
// terminated. Returns the result's length.
size_t PrintableName(const char* text, char* out, size_t size);

// Writes `length` bytes of code page 850 `text` to `handle` as UTF-8, each
// CR LF as LF, as WriteStandardHandle writes. A text of up to
// kCodePage850Piece bytes leaves in one write, a longer one in pieces.
constexpr size_t kCodePage850Piece = 2048;
void WriteCodePage850(os2::HFILE handle, const char* text, size_t length);

}  // namespace denlo::console
