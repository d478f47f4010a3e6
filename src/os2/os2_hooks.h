// SPDX-License-Identifier: MIT
// The layer's hooks: what the test settings of the testing library
// (testing/os2test.h) set to stand the layer in for another system. Neither
// the program nor the installed toolkit sets them, so in normal use they are
// only read. A test sets them while no other thread uses the layer.
#pragma once

#include "os2.h"

namespace denlo::os2 {

// Drive `letter` (A-Z, any case) rooted at native directory `root`; nullptr
// removes the mapping.
void Os2HookMapDrive(char letter, const char* root);

// DosQueryProcAddr: `ordinal` answers 182 while `missing`; `shaped` is handed
// out in place of the layer's own entry (nullptr: the own entry).
void Os2HookSetOrdinalMissing(ULONG ordinal, bool missing);
void Os2HookSetOrdinalEntry(ULONG ordinal, PFN shaped);

// A process of the record list in place of /proc.
struct Os2HookThread {
  TID tid;
  ULONG priority;
  UCHAR state;
};
struct Os2HookProcess {
  PID pid;
  PID parentPid;
  ULONG type;
  ULONG status;
  ULONG sessionId;
  ULONG moduleHandle;
  const Os2HookThread* threads;
  ULONG threadCount;
  const char* moduleName;  // DosQueryModuleName's answer for moduleHandle; nullptr: 6
};
// DosQuerySysState lists exactly these and DosQueryModuleName answers for
// their module handles; nullptr returns to /proc. The caller keeps them
// unchanged until it sets others. A list kept after 111 stays kept.
void Os2HookSetProcesses(const Os2HookProcess* processes, ULONG count);

// DosQuerySysState reads /proc with exactly `workers` threads, the calling
// thread included, whatever the number of processes (1: the calling thread
// alone); 0 returns to its own choice. While `fail`, no worker thread can be
// started, as when the system has none to give.
void Os2HookSetScanWorkers(ULONG workers);
void Os2HookFailScanThreads(bool fail);
// The threads that read /proc in the calling thread's last status call
// (1: the calling thread alone; 0 before its first).
ULONG Os2HookScanThreadsUsed();

// The steps at which the scan of /proc reads a process.
enum class Os2ProcFile {
  kStat,        // opening PID/stat
  kStatAgain,   // reading PID/stat again, after its threads
  kExe,         // reading the exe link
  kCmdline,     // opening PID/cmdline, for argv[0]
  kTask,        // opening PID/task/
  kThreadStat,  // opening PID/task/TID/stat, for each of its threads
};
// From now on the scan's step `file` for process `pid` (also for the live
// name query) fails with errno `err`; with `err` 0 the file opens and reads
// nothing, as the file of a process that has ended does. Up to eight
// such faults hold at once; pid 0 ends them all.
void Os2HookFailProcFile(Os2ProcFile file, PID pid, int err);

// The processors the scan counts on are read from `root` + /proc/self/cgroup,
// /proc/self/mountinfo and the cgroup mounts it names, below `root` too
// (nullptr: the system's own).
void Os2HookSetCgroupRoot(const char* root);

// DosKillProcess records each pid into `log` (up to `capacity`; `*count`
// counts them all) and sends nothing; a null `count` ends it.
void Os2HookRecordKills(PID* log, ULONG capacity, ULONG* count);

// Message 0 of "OSO001.MSG": `text` (kept by the caller) while `overridden`,
// missing (317) when not `present`; not overridden: the locale's letters.
void Os2HookSetMessage0(bool overridden, bool present, const char* text);

// DosRead gives a regular file at most `bytes` per call, as if it had shrunk
// (ULONG(-1): no limit); the next Os2CreateUniqueFile first tries the six
// `letters` in place of random ones (nullptr: random).
void Os2HookLimitReads(ULONG bytes);
void Os2HookSetUniqueLetters(const char* letters);

// Files: `hook` runs in every open, just before the file is opened
// (`native` its native path, `file` 0), and in every DosWrite, just before
// the bytes go out (`native` nullptr, `file` the handle); nullptr: none. So a
// test can put something else in a file's place between a look at it and its
// open, or hold a write where it is.
using Os2FileStepHook = void (*)(const char* native, HFILE file);
void Os2HookFileSteps(Os2FileStepHook hook);

// The next DosResetBuffer, and the next DosClose of a file, does its work and
// then answers `code`, as a disk that fails to write the data through, or a
// file system that reports a lost write only at the close; 0: no failure.
void Os2HookFailNextFlush(APIRET code);
void Os2HookFailNextClose(APIRET code);

// Heap: the n-th MemAlloc from now fails (1 = the next); 0 turns it off.
void Os2HookFailAllocation(unsigned long n);
// MemAlloc calls since the process started, failed ones included.
unsigned long Os2HookAllocationCount();

}  // namespace denlo::os2
