// SPDX-License-Identifier: MIT
// What the process status calls (procstat.cpp) and the reading of /proc
// (procstat_scan.cpp) share; never included above the layer.
#pragma once

#include <cstddef>

#include "os2.h"

namespace denlo::os2 {

// A block that grows geometrically; its bytes are moved, never addressed,
// while it grows.
struct GrowBlock {
  char* data;
  size_t used;
  size_t capacity;
};
// `first`: the capacity the block takes when it is first given one. False
// when memory runs out.
bool AppendBytes(GrowBlock* block, const void* bytes, size_t size, size_t first);

// The record list's own types and the one way records join it.
constexpr ULONG kProcessRecordType = 1;
constexpr ULONG kThreadRecordType = 0x100;
bool AppendRecord(GrowBlock* list, const void* record, size_t size);

// DosQueryModuleName's answer of a name that is at hand: 24 when it does not
// fit `size` bytes with its terminator, nothing cut.
APIRET PutName(const char* text, size_t length, ULONG size, PCHAR name);

// Internal answers of a name; never handed out.
constexpr APIRET kNameUnread = 0xFFFFFFFE;  // ask the live process at the time of the call

// One process of a list, in ascending pid, with the module name read with it.
struct ListedProcess {
  PID pid;
  APIRET nameRc;     // 0: the name at nameOffset; 6 or 24: the answer; kNameUnread
  ULONG nameOffset;  // in the scan's name text
  ULONG nameLength;
};

// What one scan works in: the record list in its final layout (addresses
// are filled in when it is copied out), the processes it lists and the text
// of their module names. Each calling thread keeps one between its calls.
struct ScanContext {
  GrowBlock list;       // QSPTRREC, then QSPREC and QSTREC records, then the end record
  GrowBlock processes;  // ListedProcess, in ascending pid
  GrowBlock names;
};
void ReleaseScan(ScanContext* scan);

// Where worker threads keep what they read between the calls of one
// calling thread, so that a scan costs no heap traffic once it has grown.
constexpr unsigned kMaxScanWorkers = 16;
struct WorkerBlocks {
  GrowBlock records[kMaxScanWorkers];
  GrowBlock names[kMaxScanWorkers];
};
void ReleaseWorkerBlocks(WorkerBlocks* blocks);

// Appends every process of /proc with its threads to `scan->list` (which
// holds the pointer record already) and fills `scan->processes` and
// `scan->names`.
APIRET ScanLiveProcesses(ScanContext* scan, WorkerBlocks* workers);

// The module name of `pid` read now, from /proc.
APIRET LiveModuleName(PID pid, ULONG size, PCHAR name);

}  // namespace denlo::os2
