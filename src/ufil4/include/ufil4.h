// SPDX-License-Identifier: MIT
// File utilities and text helpers over the OS/2 layer. Each file call opens,
// works and closes within itself, keeps no state between calls and answers
// an OS/2 return code.
#pragma once

#include "os2.h"

namespace denlo::ufil4 {
using os2::APIRET;
using os2::LONG;
using os2::PCSZ;
using os2::PULONG;
using os2::PVOID;
using os2::ULONG;
using os2::ULONGLONG;

// The boot drive letter: 64 + the QSV_BOOT_DRIVE number, 'C' when unknown.
char QueryBootDrive();

// A leading "?:" becomes the boot drive; nothing else changes.
void ResolveBootDrive(char* path);

// 0 when `path` is absent or the file is missing, unreadable or empty;
// 0xFFFFFFFF for a file of 4 GiB or more.
ULONG QueryFileSize(PCSZ path);
ULONGLONG QueryFileSizeLong(PCSZ path);  // the same in 64 bits, never saturated
// The reads take regular files only. Anything else at `path` (a FIFO, a
// device, a socket) is opened without waiting and answers 2, as if there
// were no file.
[[nodiscard]] APIRET ReadFileRange(PCSZ path, LONG offset, PVOID buffer, ULONG length);
// Reads the whole file into a new MemAlloc block, which the caller gives
// back with MemFree (or free()). *size is the number of bytes the read
// delivered (fewer than the size found if the file shrank meanwhile), and
// the byte behind them is 0. A file whose size does not fit 32 bits is not
// read: 111.
[[nodiscard]] APIRET ReadFileData(PCSZ path, char** block, PULONG size);
[[nodiscard]] APIRET WriteFileData(PCSZ path, const void* data, ULONG length, ULONG append);
// Maps the whole file read-only in place of reading it (Os2MapView): *view
// and *size are its bytes, there until UnmapFileData gives them back, even
// when the file is renamed or replaced meanwhile; the file stays open,
// deny-write, as long. A file that shrinks meanwhile leaves a view that
// reads as zeroes; Os2QueryView and Os2ReadView then answer 13. An empty
// file maps nothing: 0, with *view nullptr and *size 0. Takes regular files
// only, as the reads do; 111 for a file whose size does not fit 32 bits.
[[nodiscard]] APIRET MapFileData(PCSZ path, const void** view, PULONG size);
// Gives a view of MapFileData back; nullptr is none.
[[nodiscard]] APIRET UnmapFileData(const void* view);

// Replacing a file by records, in two steps, so that a caller may tell of
// the new file before anything can end the process (DosEnterMustComplete
// between the two). WriteNewFileRecords writes `count` records of
// `recordSize` bytes to a new file beside `path`, writes that through to
// the disk and names it in `fresh` (CCHMAXPATH bytes); PutNewFileInPlace
// renames it over `path` in one step. So a reader finds either the old
// file whole or the new one whole, and no other file is opened for
// writing, whatever stands at `path` (a link, a hard link, a FIFO, a
// read-only file). The new file gets the permission bits, and where the
// process may give them the owner and group, of the regular file it
// replaces (Os2CreateUniqueFile), else 0666 less the umask. On a failure
// of either step, and when a signal ends the process meanwhile, the new
// file is removed (`fresh` is then empty) and `path` stays as it was.
// `*failed` is the index of the record whose write failed, or `count` when
// no record's write failed (making, flushing or renaming the file did).
// WriteNewFileRecords answers 87 for an absent path, records or out-value,
// or a record size of 0; PutNewFileInPlace for an absent or empty name.
[[nodiscard]] APIRET WriteNewFileRecords(PCSZ path, const void* records, ULONG count,
                                         ULONG recordSize, os2::PSZ fresh, PULONG failed);
[[nodiscard]] APIRET PutNewFileInPlace(PCSZ fresh, PCSZ path);
// A link is deleted itself, dangling or not. Attributes are cleared only on
// a read-only file that the plain delete refuses.
[[nodiscard]] APIRET DeleteFileForced(PCSZ path);
// 1 when the file holds only blanks, or is missing, empty or over 1024
// bytes; 0 otherwise.
ULONG IsFileBlank(PCSZ path);
[[nodiscard]] APIRET MoveFileAnyDrive(PCSZ source, PCSZ target);

// Text helpers on NUL-terminated byte strings; bytes compare as unsigned.
LONG CompareTail(PCSZ first, PCSZ second);
char* StripChar(char* text, char c);
char* StripSpaces(char* text);
const char* SkipWhitespace(const char* text);

}  // namespace denlo::ufil4
