// SPDX-License-Identifier: MIT
// Settings through which a test stands the layer in for another system.
// They live in the test-only library denlo_os2_testing, never in the
// installed one. Each takes effect at once, in-process; a test makes them
// while no other thread uses the layer.
#pragma once

#include "os2.h"
#include "os2_hooks.h"

namespace denlo::os2 {

// Drive `letter` (A-Z, any case) rooted at native directory `root`; nullptr
// removes the mapping (C: then returns to "/", other letters to 15).
void Os2TestMapDrive(char letter, const char* root);

// DosQueryProcAddr answers ERROR_INVALID_ORDINAL for `ordinal` while `missing`.
void Os2TestSetOrdinalMissing(ULONG ordinal, bool missing);
// DosQueryProcAddr hands out `entry` for `ordinal` in place of the layer's
// own (nullptr restores it), so a test can watch or shape a service's answers.
void Os2TestSetOrdinalEntry(ULONG ordinal, PFN entry);

// A test process of the record list (in place of /proc).
using Os2TestThread = Os2HookThread;
using Os2TestProcess = Os2HookProcess;
// DosQuerySysState lists exactly these `count` processes (copied), and
// DosQueryModuleName answers for their module handles; nullptr returns to
// /proc.
void Os2TestSetProcesses(const Os2TestProcess* processes, ULONG count);

// DosQuerySysState reads /proc with exactly `workers` threads (the calling
// thread included; at most 16), however many processes there are, also
// while an allocation failure is planned; 0 returns to the layer's choice.
void Os2TestSetScanWorkers(ULONG workers);
// While `fail`, no worker thread of DosQuerySysState can be started.
void Os2TestFailScanThreads(bool fail);
// The threads that read /proc in this thread's last status call (1: this
// thread alone; 0 before its first).
ULONG Os2TestScanThreadsUsed();

// From now on the scan's step `file` for process `pid` fails with errno
// `err`, or with `err` 0 reads nothing, as for a process that has ended; it
// holds for the live name query too. Up to eight hold at once; pid 0 ends
// them all.
using Os2TestProcFile = Os2ProcFile;
void Os2TestFailProcFile(Os2TestProcFile file, PID pid, int err);
// The processors the scan counts on come from `root`/proc/self/cgroup,
// `root`/proc/self/mountinfo and the cgroup directories below `root`, so a
// test can give the process a CPU quota the machine does not set; nullptr
// returns to the system's own.
void Os2TestSetCgroupRoot(const char* root);

// DosKillProcess records each pid it would signal into `log` (up to
// `capacity`, `*count` counts them all) and sends nothing; nullptr ends it.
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
// and then answers `code` (0: no failure).
void Os2TestFailNextFlush(APIRET code);
void Os2TestFailNextClose(APIRET code);

// Files: `hook` runs in every open of the layer just before the file is
// opened (with its native path and handle 0), and in every DosWrite just
// before the bytes go out (with nullptr and the handle); nullptr ends it.
void Os2TestOnFileSteps(Os2FileStepHook hook);

// Heap: the n-th MemAlloc from now fails (1 = the next); 0 turns it off.
void Os2TestFailAllocation(unsigned long n);
// MemAlloc calls since the process started (failed ones included).
unsigned long Os2TestAllocationCount();

}  // namespace denlo::os2
