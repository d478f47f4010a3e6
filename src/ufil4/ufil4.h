// SPDX-License-Identifier: MIT
// File utilities and text helpers: one open-work-close cycle per call over
// the OS/2 layer, no state between calls, OS/2 return codes.
#pragma once

#include "os2.h"

namespace denlo::ufil4 {
using namespace os2;

// The boot drive letter: 64 + the QSV_BOOT_DRIVE number, 'C' when unknown.
char QueryBootDrive();

// A leading "?:" becomes the boot drive; nothing else changes.
void ResolveBootDrive(char* path);

ULONG QueryFileSize(PCSZ path);  // 0 when absent, missing, unreadable or empty;
                                 // 0xFFFFFFFF from 4 GiB up
ULONGLONG QueryFileSizeLong(PCSZ path);  // the same in 64 bits, never saturated
// The reads take regular files only: anything else at `path` (a FIFO, a
// device, a socket) is opened without waiting and answers 2, as no file.
APIRET ReadFileRange(PCSZ path, LONG offset, PVOID buffer, ULONG length);
// A new block holding the file, the caller's to free(); *size is the number
// of bytes the read delivered (less than the size found when the file shrank
// meanwhile) and the byte behind them is 0. A file whose size does not fit
// 32 bits is not read: 111.
APIRET ReadFileData(PCSZ path, char** block, PULONG size);
APIRET WriteFileData(PCSZ path, const void* data, ULONG length, ULONG append);
// Writes `count` records of `recordSize` bytes to a new file of its own
// beside `path`, writes it through to the disk and renames it over `path` in
// one step: a reader finds the old file whole or the new one whole, and no
// other file is opened for writing, whatever stands at `path` (a link, a
// hard link, a FIFO, a read-only file). The new file has the permission bits
// of the regular file it replaces, else 0666 less the umask. On a failure,
// and when SIGINT, SIGTERM or SIGHUP end the process meanwhile, the new file
// is removed and `path` stays as it was; `*failed` is the index of the record whose
// write failed, or `count` when the failure is no record's (making, flushing
// or renaming the file). 87 for an absent path, records or out-value, or a
// record size of 0.
APIRET ReplaceFileRecords(PCSZ path, const void* records, ULONG count, ULONG recordSize,
                          PULONG failed);
// A link is deleted itself, dangling or not; attributes are cleared only on
// a read-only file that the plain delete refuses.
APIRET DeleteFileForced(PCSZ path);
ULONG IsFileBlank(PCSZ path);  // 1 blank (or missing, empty, over 1024 bytes), 0 content
APIRET MoveFileAnyDrive(PCSZ source, PCSZ target);

// Text helpers on NUL-terminated byte strings, bytes compared unsigned.
LONG CompareTail(PCSZ first, PCSZ second);
char* StripChar(char* text, char c);
char* StripSpaces(char* text);
const char* SkipWhitespace(const char* text);

}  // namespace denlo::ufil4
