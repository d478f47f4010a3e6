// SPDX-License-Identifier: MIT
// Shared between the files of the layer only; never included above it.
#pragma once

#include <climits>
#include <cstddef>

#include "os2.h"

// The state of a test setting (os2test.h) is a variable in the layer's
// testing build (DENLO_TEST_SEAMS), which only test programs link. In the
// product it is a constant that holds the value meaning "as the system is":
// nothing sets it, and every look at it folds away.
#ifdef DENLO_TEST_SEAMS
#define DENLO_TEST_SETTING
#else
#define DENLO_TEST_SETTING const
#endif

namespace denlo::os2 {

// Answers a failure that a test planted (a test setting), once. Nothing is
// written while none is planted, so that threads meanwhile never race on it.
#ifdef DENLO_TEST_SEAMS
inline APIRET TakePlanted(APIRET* planted) {
  const APIRET rc = *planted;
  if (rc != NO_ERROR) *planted = NO_ERROR;
  return rc;
}
#else
constexpr APIRET TakePlanted(const APIRET*) { return NO_ERROR; }
#endif

// The one errno table. `missingDirectory` tells ENOENT of a directory of the
// path (3) from ENOENT of the file itself (2).
[[nodiscard]] APIRET Os2MapErrno(int err, bool missingDirectory = false);

// True while a test has planned an allocation of MemAlloc to fail.
#ifdef DENLO_TEST_SEAMS
bool Os2AllocationFailurePlanned();
#else
constexpr bool Os2AllocationFailurePlanned() { return false; }
#endif

// How much of a block of `wanted` huge pages the heap advises onto huge
// pages (transparent huge pages, as `enabled` and `defrag` of
// /sys/kernel/mm/transparent_hugepage set them), when `freePages` of them
// are at hand in the free lists. A fault on an advised huge page may stop
// to compact memory under three of the defrag settings, and with
// `reporting` (free blocks handed to a hypervisor) it may wait for the
// hypervisor to give memory back. There a block takes huge pages only as
// the free lists have them at hand (half of those, as others take theirs
// meanwhile), and the rest stays on small pages, refused huge ones
// outright where even a fault that was not advised would compact.
struct HugePageAdvice {
  size_t hugePages;  // advised from the block's start
  bool refuseRest;   // the rest is advised against huge pages
};
HugePageAdvice Os2AdviseHugePages(const char* enabled, const char* defrag, size_t freePages,
                                  size_t wanted, bool reporting);

#ifdef DENLO_TEST_SEAMS
// Puts back DosQueryProcAddr's entries as the layer has them, none missing
// or replaced. The reset of the test settings calls it.
void Os2RestoreOwnEntries();
#endif

// Whether `pid` may be signalled as one process: kill(2) reads 0 as the
// caller's process group, a negative id as a group and -1 as every
// process, and none of these ever gets a signal from the layer.
constexpr bool Os2OneProcessId(PID pid) { return pid != 0 && pid <= PID(INT_MAX); }
// The code of a signal to one process that failed with `err`: 303 when
// there is no such process, 5 when it may not be signalled.
[[nodiscard]] APIRET Os2SignalFailure(int err);

// While a test records the kills (Os2TestRecordKills): records `pid` and
// answers true, and the caller sends nothing. Otherwise false.
#ifdef DENLO_TEST_SEAMS
bool Os2RecordedKill(PID pid);
#else
constexpr bool Os2RecordedKill(PID) { return false; }
#endif

// Turns `path` into the native path in `out` (capacity `size`). An OS/2 path
// ("X:...") is put under the drive's root with '\' as '/'; a native path is
// copied. Answers 206 for a path of 260 characters or more and 15 for a
// drive that is not mapped. When given, `*os2Path` tells which kind of path
// it was, and `*drive` gets the drive's upper-case letter, or 0 for a
// native path.
[[nodiscard]] APIRET Os2NativePath(PCSZ path, char* out, size_t size, bool* os2Path, char* drive);

// The system's language, taken from the locale (the first of LC_ALL,
// LC_MESSAGES and LANG that is not empty). It is given as the language mark
// of the system level file and as the answer letters of system message 0:
// 'G' and "J N A W I" for German, for instance.
char Os2LocaleLanguageMark();
const char* Os2LocaleAnswerLetters();

// Serves the system level file when no real one exists (DosOpen has asked
// Os2FindRealSysLevel). DosOpen of the boot drive's
// \OS2\INSTALL\SYSLEVEL.OS2, compared without regard to case, then gets the
// handle of a read-only file of 47 bytes whose byte 46 is
// Os2LocaleLanguageMark(). Answers false when `path` names another file;
// otherwise true, with `*rc` 0, or 4 when every virtual handle is in use.
bool Os2OpenVirtualSysLevel(PCSZ path, HFILE* file, APIRET* rc);
// That file lives in the layer, on handles that no descriptor reaches.
// DosRead, DosSetFilePtr and DosClose leave such a handle to the calls
// below, which answer 6 for one that is not open; the callers have checked
// the arguments already.
bool Os2IsVirtualHandle(HFILE file);
[[nodiscard]] APIRET Os2VirtualRead(HFILE file, PVOID buffer, ULONG length, PULONG actual);
[[nodiscard]] APIRET Os2VirtualSetFilePtr(HFILE file, LONG distance, ULONG method,
                                          PULONG newPosition);
[[nodiscard]] APIRET Os2VirtualClose(HFILE file);

// One /proc/PID/stat line, parsed after the last ')' so that a name holding
// blanks, parentheses or newlines cannot shift the fields.
struct Os2StatFields {
  size_t nameOffset;     // field 2, the short name, between the first '(' and
  size_t nameLength;     //   the last ')': where it begins in the line, its length
  char state;            // field 3
  long long parentPid;   // field 4
  long long sessionId;   // field 6
  long long ttyNr;       // field 7
  unsigned long long flags;  // field 9
  unsigned long long userTime;  // field 14
  unsigned long long sysTime;   // field 15
  long long priority;    // field 18
  long long threadCount; // field 20, num_threads
  unsigned long long startTime;  // field 22, in clock ticks since boot
  // Field 38, the exit signal: -1 for every thread but its process's
  // first, which is how the kernel tells them apart; 0 when the line does
  // not hold it whole.
  long long exitSignal;
};
// False when the text is not a stat line that is whole up to field 22 and
// the separator behind it.
bool Os2ParseStat(const char* text, size_t length, Os2StatFields* fields);

// The process type that a controlling terminal gives (stat field 7, in the
// kernel's new_encode_dev form): detached without a terminal (0), full
// screen on a virtual console (major 4, minor 1 to 63), and windowed on any
// other terminal.
ULONG Os2ProcessTypeOfTerminal(long long ttyNr);

}  // namespace denlo::os2
