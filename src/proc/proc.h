// SPDX-License-Identifier: MIT
// The process toolkit: snapshots of the system's process status and the
// queries and operations on them. Self-contained, so that other programs
// can use it: plain 32-bit codes in OS/2's numbering (0 success, 2 not found,
// 8 not enough memory, 87 invalid parameter, 111 buffer too small, 123 no
// process status entry).
//
// Threads: a snapshot may be used by one thread at a time, and different
// snapshots by different threads at once; the toolkit's process-wide state
// is guarded or kept per calling thread.
#pragma once

#include <cstdint>

#include "process_details.h"

namespace denlo {

struct StatusSnapshot;  // opaque; owned by the toolkit

uint32_t CreateStatusSnapshot(StatusSnapshot** snapshot, uint32_t userSize);
// flags bit 0: keep the current copy when the pid sum is unchanged.
uint32_t RefreshStatusSnapshot(StatusSnapshot* snapshot, uint32_t flags, uint32_t* refreshed);
uint32_t QueryMaxDepth(StatusSnapshot* snapshot, uint32_t* maxDepth);
uint32_t DestroyStatusSnapshot(StatusSnapshot* snapshot);

constexpr uint32_t kAnyParent = 0xFFFFFFFF;
uint32_t EnumChildPids(StatusSnapshot* snapshot, uint32_t parentPid, uint32_t* pids,
                       uint32_t* count);
uint32_t QueryProcessDetails(StatusSnapshot* snapshot, uint32_t pid, ProcessDetails* details,
                             void** userArea);

struct ThreadEntry {
  uint32_t tid;
  uint32_t priority;
  uint32_t state;
};
static_assert(sizeof(ThreadEntry) == 12, "three 32-bit fields");

uint32_t QueryThreadList(StatusSnapshot* snapshot, uint32_t pid, ThreadEntry* threads,
                         uint32_t* count);
// Non-zero `withDescendants`: every descendant ends first, depth-first.
uint32_t KillProcessTree(StatusSnapshot* snapshot, uint32_t pid, uint32_t withDescendants);
uint32_t SwitchToProcess(StatusSnapshot* ignored, uint32_t pid);
uint32_t QueryProcessDetailsByModule(StatusSnapshot* snapshot, const char* name, uint32_t n,
                                     ProcessDetails* details);
uint32_t QueryToolkitVersion(char* buffer, uint32_t size);

}  // namespace denlo
