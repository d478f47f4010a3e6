// SPDX-License-Identifier: MIT
// Test settings: through them a test stands the layer in for another system.
// The setters are compiled into the layer's testing build alone
// (denlo_os2_testing, with DENLO_TEST_SEAMS), which only test programs and
// the fuzz targets link; in the program and the toolkit each setting is a
// constant with the value that means "as the system is", and none of these
// calls exists. Each takes effect at once, in-process; a test makes them
// while no other thread uses the layer. What a setter is handed is copied,
// unless its note says the caller keeps it.
#pragma once

#include "os2.h"

namespace denlo::os2 {

// Every setting below back to its normal value, as a new process has it.
void Os2TestReset();

// Drive `letter` (A-Z, any case) rooted at native directory `root`; nullptr
// removes the mapping (C: then returns to "/", other letters to 15).
void Os2TestMapDrive(char letter, const char* root);

// DosQueryProcAddr answers ERROR_INVALID_ORDINAL for `ordinal` while `missing`.
void Os2TestSetOrdinalMissing(ULONG ordinal, bool missing);
// DosQueryProcAddr hands out `entry` for `ordinal` in place of the layer's
// own (nullptr restores it), so a test can watch or shape a service's answers.
void Os2TestSetOrdinalEntry(ULONG ordinal, PFN entry);

// What /proc would tell of the processes that a test's own status entry
// lists in its place (Os2TestSetOrdinalEntry; tests/support/test_processes.h
// keeps such a list): the module name of `module`, nullptr when it has
// none; whether `pid` is listed, and its parent.
struct Os2TestStandIn {
  const char* (*moduleName)(HMODULE module);
  bool (*parentOf)(PID pid, PID* parent);
};
// While `standIn` is set, DosQueryModuleName answers from it for every
// module, a name as a link target of that name and no name with 6, and
// Os2KillListedProcess ends only a process it lists, with the listed parent
// (anything else: 303), looking at nothing in /proc; nullptr ends it. The
// caller keeps `standIn`.
void Os2TestSetStandIn(const Os2TestStandIn* standIn);

// DosQuerySysState reads /proc with exactly `workers` threads (the calling
// thread included; at most 16), however many processes there are, also
// while an allocation failure is planned; 0 returns to the layer's choice.
void Os2TestSetScanWorkers(ULONG workers);
// While `fail`, no worker thread of DosQuerySysState can be started, as when
// the system has none to give.
void Os2TestFailScanThreads(bool fail);
// While `inTurn`, the threads of DosQuerySysState take the slices of the
// ids in turn, whatever their speed: the k-th of n threads (the calling
// thread 0) reads slices k, k + n, k + 2n, ..., and the calling thread also
// those of a worker that could not be started. So over the same processes
// each thread reads the same ones, and grows its blocks alike, in every
// call. Otherwise whichever thread comes first takes the next slice.
void Os2TestTakeScanSlicesInTurn(bool inTurn);
// The threads that read /proc in this thread's last status call (1: this
// thread alone; 0 before its first).
ULONG Os2TestScanThreadsUsed();
// `started` runs on each worker thread of DosQuerySysState as it starts,
// before anything else, so that a test can look at what a worker starts
// with; nullptr ends it.
void Os2TestOnScanWorkerStart(void (*started)());

// The steps at which the scan of /proc reads a process, or the layer ends one.
enum class Os2ProcFile {
  kStat,        // opening PID/stat
  kStatAgain,   // reading PID/stat again, after its threads
  kExe,         // reading the exe link
  kCmdline,     // opening PID/cmdline, for argv[0]
  kTask,        // opening PID/task/
  kThreadStat,  // opening PID/task/TID/stat, for each of its threads
  kProcessFd,   // Os2KillListedProcess: pidfd_open (ENOSYS: the kernel has none)
  kSignal,      // Os2KillListedProcess: pidfd_send_signal, or kill(2) without a descriptor
};
// From now on the scan's step `file` for process `pid` fails with errno
// `err`, or with `err` 0 reads nothing, as for a process that has ended; it
// holds for the live name query too. Up to eight hold at once; pid 0 ends
// them all.
void Os2TestFailProcFile(Os2ProcFile file, PID pid, int err);
// From now on the read of step `file` (kStat, kThreadStat) of process `pid`
// gives `text` (up to 1023 bytes) in place of what the file holds, as a
// file the kernel had changed at that moment. It takes one of the eight
// places of Os2TestFailProcFile, which ends it with pid 0.
void Os2TestSetProcFileText(Os2ProcFile file, PID pid, const char* text);
// The processors the scan counts on come from `root`/proc/self/cgroup,
// `root`/proc/self/mountinfo and the cgroup directories below `root`, so a
// test can give the process a CPU quota the machine does not set; nullptr
// returns to the system's own.
void Os2TestSetCgroupRoot(const char* root);

// DosKillProcess and Os2KillListedProcess record each pid they would signal,
// once every check is passed, into `log` (up to `capacity`, `*count` counts
// them all, from 0) and send nothing; the caller keeps `log` and `count`
// while it lasts. nullptr ends it.
void Os2TestRecordKills(PID* log, ULONG capacity, ULONG* count);

// The system language: message 0 of "OSO001.MSG" answers `letters`
// ("" or nullptr with `present` false: the message is missing). Restored to
// the locale's letters by Os2TestResetSystemLanguage().
void Os2TestSetSystemMessage0(const char* letters, bool present);
void Os2TestResetSystemLanguage();

// Files: every DosRead of a regular file delivers at most `bytes` bytes, as
// if the file had shrunk to that size just before it, until ULONG(-1) turns
// the limit off.
void Os2TestLimitReads(ULONG bytes);
// The first try of the next Os2CreateUniqueFile takes these six letters in
// place of random ones, so that a test can plant something at that name.
void Os2TestSetUniqueLetters(const char* letters);
// The next DosResetBuffer, and the next DosClose of a file, does its work
// and then answers `code`, as a disk that fails to write the data through,
// or a file system that reports a lost write only at the close (0: no
// failure).
void Os2TestFailNextFlush(APIRET code);
void Os2TestFailNextClose(APIRET code);

// Files: `step` runs in every open of the layer just before the file is
// opened (with its native path and handle 0), and in every DosWrite just
// before the bytes go out (with nullptr and the handle); nullptr ends it.
// So a test can put something else in a file's place between a look at it
// and its open, or hold a write where it is.
using Os2TestFileStep = void (*)(const char* native, HFILE file);
void Os2TestOnFileSteps(Os2TestFileStep step);
// Files: `step` runs in Os2MoveReplace just before the rename, with the
// source's native path and handle 0; nullptr ends it. So a test can send a
// signal while a new file takes its name.
void Os2TestOnRename(Os2TestFileStep step);

// Views: the next Os2MapView answers `code` and maps nothing (0: no
// failure).
void Os2TestFailNextMap(APIRET code);
// `step` runs right after Os2MapView has mapped a file (kMapped, offset 0)
// and in every Os2ReadView just before the bytes are copied (kRead, with
// their offset); nullptr ends it. So a test can cut, rewrite or replace a
// file at a chosen point of its reading.
enum class Os2ViewStep { kMapped, kRead };
using Os2TestViewStep = void (*)(Os2ViewStep step, ULONG offset);
void Os2TestOnViewSteps(Os2TestViewStep step);

// Heap: the n-th MemAlloc from now fails (1 = the next); 0 turns it off.
void Os2TestFailAllocation(unsigned long n);
// MemAlloc calls since the process started (failed ones included); the
// reset leaves the count as it is.
unsigned long Os2TestAllocationCount();

}  // namespace denlo::os2
