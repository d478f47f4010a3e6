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

ULONG QueryFileSize(PCSZ path);  // 0 when absent, missing, unreadable or empty
APIRET ReadFileRange(PCSZ path, LONG offset, PVOID buffer, ULONG length);
// A new block of size + 1 bytes (byte `size` is 0), the caller's to free().
APIRET ReadFileData(PCSZ path, char** block, PULONG size);
APIRET WriteFileData(PCSZ path, const void* data, ULONG length, ULONG append);
APIRET DeleteFileForced(PCSZ path);
ULONG IsFileBlank(PCSZ path);  // 1 blank (or missing, empty, over 1024 bytes), 0 content
APIRET MoveFileAnyDrive(PCSZ source, PCSZ target);

// Text helpers on NUL-terminated byte strings, bytes compared unsigned.
LONG CompareTail(PCSZ first, PCSZ second);
char* StripChar(char* text, char c);
char* StripSpaces(char* text);
const char* SkipWhitespace(const char* text);

}  // namespace denlo::ufil4
