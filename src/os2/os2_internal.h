// SPDX-License-Identifier: MIT
// Shared between the files of the layer only; never included above it.
#pragma once

#include <cstddef>

#include "os2.h"

namespace denlo::os2 {

// The one errno table. `missingDirectory` tells ENOENT of a directory of the
// path (3) from ENOENT of the file itself (2).
APIRET Os2MapErrno(int err, bool missingDirectory = false);

// True while a test has planned an allocation of MemAlloc to fail.
bool Os2AllocationFailurePlanned();

// Turns `path` into the native path in `out` (capacity `size`). OS/2 paths
// ("X:...") go to the drive's root with '\' as '/'; native paths are copied.
// 206 for 260 characters or more, 15 for an unmapped drive. `*os2Path` (when
// given) tells which kind it was and `*drive` (when given) its upper-case
// letter, 0 for a native path.
APIRET Os2NativePath(PCSZ path, char* out, size_t size, bool* os2Path, char* drive);

// The system language taken from the locale (first non-empty of LC_ALL,
// LC_MESSAGES, LANG): the language mark of the system level file and the
// answer letters of system message 0, e.g. 'G' and "J N A W I".
char Os2LocaleLanguageMark();
const char* Os2LocaleAnswerLetters();

// The system level file when no real one exists: DosOpen of the boot drive's
// \OS2\INSTALL\SYSLEVEL.OS2 (compared without regard to case) gets a handle
// of a read-only file of 47 bytes whose byte 46 is Os2LocaleLanguageMark().
// False when `path` names another file or a real file stands there; true
// otherwise, with `*rc` 0 or 4 (every virtual handle in use).
bool Os2OpenVirtualSysLevel(PCSZ path, HFILE* file, APIRET* rc);
// That file lives in the layer, on handles no descriptor reaches: DosRead,
// DosSetFilePtr and DosClose of such a handle are answered here (6 for one
// that is not open); the arguments are checked by the callers.
bool Os2IsVirtualHandle(HFILE file);
APIRET Os2VirtualRead(HFILE file, PVOID buffer, ULONG length, PULONG actual);
APIRET Os2VirtualSetFilePtr(HFILE file, LONG distance, ULONG method, PULONG newPosition);
APIRET Os2VirtualClose(HFILE file);

// One /proc/PID/stat line, parsed after the last ')' so that a name holding
// blanks, parentheses or newlines cannot shift the fields.
struct Os2StatFields {
  size_t nameOffset;     // field 2, the short name: from the first '(' to the
  size_t nameLength;     //   last ')', both left out; an offset into the line
  char state;            // field 3
  long long parentPid;   // field 4
  long long sessionId;   // field 6
  long long ttyNr;       // field 7
  unsigned long long flags;  // field 9
  unsigned long long userTime;  // field 14
  unsigned long long sysTime;   // field 15
  long long priority;    // field 18
  long long threadCount; // field 20, num_threads
};
// False when the text is not a stat line that is whole up to field 20 and
// the separator behind it.
bool Os2ParseStat(const char* text, size_t length, Os2StatFields* fields);

// The process type of a controlling terminal (stat field 7, the kernel's
// new_encode_dev form): none (0) detached, a virtual console (major 4, minor
// 1 to 63) full screen, any other terminal windowed.
ULONG Os2ProcessTypeOfTerminal(long long ttyNr);

}  // namespace denlo::os2
