// SPDX-License-Identifier: MIT
// Further operations: thread lists, ending a process tree, switching to a
// process, lookup by module name and the toolkit's version.
#include <cstring>

#include "owners.h"
#include "proc_internal.h"
#include "ufil4.h"

namespace denlo {
using namespace detail;
using namespace os2;
using namespace ufil4;

namespace {

// One process whose children are being ended, and the parent it was
// reached from. `next` to `end` are the places, in the index's list of
// children, of those still to come.
struct Frame {
  uint32_t pid;
  uint32_t parent;
  uint32_t next;
  uint32_t end;
};

// Ends every descendant of `root`, each subtree before the process at its
// top, and the children of one process in walk order; each only while it is
// still the process the copy showed (Os2KillListedProcess). Reused ids can
// link parents into a loop, so each process is entered once at most. That
// is also why the explicit stack needs no more than one frame per record
// and one for the root.
APIRET EndDescendants(StatusSnapshot* s, uint32_t root) {
  const pidindex::PidIndex& pids = s->pids;
  const pidindex::Key* top = pidindex::FindKey(pids, root);
  if (top == nullptr || top->kidStart == top->kidEnd) return NO_ERROR;
  const uint32_t n = s->processCount;
  os2::Layout layout;
  const size_t stackAt = layout.Place<Frame>(size_t(n) + 1);
  const size_t enteredAt = layout.Place<unsigned char>(n);
  os2::Block block;
  if (!block.Allocate(layout)) return ERROR_NOT_ENOUGH_MEMORY;
  Frame* stack = block.At<Frame>(stackAt);
  unsigned char* entered = block.At<unsigned char>(enteredAt);  // indexed by the id's first record
  std::memset(entered, 0, n);
  if (top->record != pidindex::kNoRecord) entered[top->record] = 1;
  uint32_t depth = 0;
  stack[depth++] = {root, 0, top->kidStart, top->kidEnd};
  while (depth > 0) {
    Frame& frame = stack[depth - 1];
    if (frame.next == frame.end) {
      // A descendant's failure is not reported: only the top's code is.
      if (depth > 1) (void)Os2KillListedProcess(frame.pid, frame.parent, s->listedBy);
      --depth;
      continue;
    }
    const pidindex::Key& child = pids.children[frame.next++];
    if (entered[child.record] != 0) continue;
    entered[child.record] = 1;
    stack[depth++] = {child.pid, frame.pid, child.kidStart, child.kidEnd};
  }
  return NO_ERROR;
}

}  // namespace

APIRET QueryThreadList(StatusSnapshot* snapshot, uint32_t pid, ThreadEntry* threads,
                       uint32_t* count) {
  // A snapshot of process records alone (proc_records.h) has no thread
  // records to list; its process records only count the threads.
  if (snapshot == nullptr || count == nullptr || !snapshot->threadRecords) {
    return ERROR_INVALID_PARAMETER;
  }
  if (threads != nullptr) std::memset(threads, 0, sizeof(ThreadEntry) * static_cast<size_t>(*count));
  QSPREC* record = nullptr;
  if (FindProcessRecord(snapshot, pid, &record) != NO_ERROR) return ERROR_FILE_NOT_FOUND;
  if (threads == nullptr) {
    *count = record->threadCount;
    return NO_ERROR;
  }
  if (*count < record->threadCount) return ERROR_BUFFER_OVERFLOW;
  *count = record->threadCount;
  for (uint32_t i = 0; i < record->threadCount; ++i) {
    threads[i].tid = record->threads[i].tid;
    threads[i].priority = record->threads[i].priority;
    threads[i].state = record->threads[i].state;
  }
  return NO_ERROR;
}

// Process 0 is not a real process. Asking for its tree would reach every
// process of the system, so it answers as DosKillProcess does and ends
// nothing. An id the copy does not hold is the caller's own choice, and is
// signalled as DosKillProcess signals it.
APIRET KillProcessTree(StatusSnapshot* snapshot, uint32_t pid, uint32_t withDescendants) {
  if (snapshot == nullptr) return ERROR_INVALID_PARAMETER;
  if (pid == 0) return ERROR_INVALID_PROCID;
  if (withDescendants != 0) {
    APIRET rc = EndDescendants(snapshot, pid);
    if (rc != NO_ERROR) return rc;
  }
  QSPREC* record = nullptr;
  if (FindProcessRecord(snapshot, pid, &record) != NO_ERROR) return DosKillProcess(DKP_PROCESS, pid);
  return Os2KillListedProcess(pid, record->parentPid, snapshot->listedBy);
}

APIRET SwitchToProcess(StatusSnapshot* ignored, uint32_t pid) {
  (void)ignored;
  return WinSwitchToProgram(WinQuerySwitchHandle(0, pid));
}

// A record whose module name cannot be queried (or is empty) has no name to
// compare and never matches.
APIRET detail::FindProcessByModule(StatusSnapshot* snapshot, const char* name, uint32_t n,
                             QSPREC** record) {
  if (name == nullptr || name[0] == '\0') return ERROR_FILE_NOT_FOUND;
  uint32_t matches = 0;
  for (uint32_t i = 0; i < snapshot->processCount; ++i) {
    char module[kModuleNameSize];
    QSPREC* candidate = snapshot->records[i];
    if (DosQueryModuleName(candidate->moduleHandle, sizeof module, module) != NO_ERROR ||
        module[0] == '\0' || CompareTail(module, name) != 0) {
      continue;
    }
    if (matches++ == n) {
      *record = candidate;
      return NO_ERROR;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

APIRET QueryProcessDetailsByModule(StatusSnapshot* snapshot, const char* name, uint32_t n,
                                   ProcessDetails* details) {
  if (snapshot == nullptr || name == nullptr || name[0] == '\0' || details == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  QSPREC* record = nullptr;
  if (FindProcessByModule(snapshot, name, n, &record) != NO_ERROR) return ERROR_FILE_NOT_FOUND;
  FillProcessDetails(record, details);
  return NO_ERROR;
}

APIRET QueryToolkitVersion(char* buffer, uint32_t size) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  if (size < sizeof kToolkitVersion) return ERROR_BUFFER_OVERFLOW;
  std::memcpy(buffer, kToolkitVersion, sizeof kToolkitVersion);
  return NO_ERROR;
}

}  // namespace denlo
