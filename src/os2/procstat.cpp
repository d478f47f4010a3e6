// SPDX-License-Identifier: MIT
// The process status service and module names, answered from /proc.
//
// A scan builds the list in the records' final layout inside one buffer that
// grows geometrically; addresses are filled in only when the list is copied
// into the caller's buffer. Everything a scan works in is its own context
// (ScanContext). Each calling thread keeps one, with its list, between its
// calls: a scan then costs no heap traffic per process, the list kept for
// the retry after 111 is the caller's own, and threads never meet.
//
// The module names are read in the same pass as the list. Until the thread
// calls for the status again, DosQueryModuleName answers a process of the
// list it was last answered from those names: the same process, read
// moments earlier.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "os2_hooks.h"
#include "os2_internal.h"
#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

// One per calling thread, released when the thread ends. `kept`: its list
// answered 111 and serves the thread's very next call, and that call only.
// `answered`: the last status call of the thread answered 0 with the live
// list, so its names answer DosQueryModuleName.
struct CallerState {
  ScanContext scan = {};
  WorkerBlocks workers = {};
  bool kept = false;
  bool answered = false;
  ~CallerState() {
    ReleaseScan(&scan);
    ReleaseWorkerBlocks(&workers);
  }
};
thread_local CallerState tCaller;

bool BeginList(GrowBlock* list) {
  list->used = 0;
  QSPTRREC head = {};
  return AppendRecord(list, &head, sizeof head);
}

bool EndList(GrowBlock* list) {
  QSPREC end = {};
  end.recType = QS_END;
  return AppendRecord(list, &end, sizeof end);
}

// ------------------------------------------------------------ test processes
struct TestSource {
  const Os2HookProcess* processes;  // nullptr: /proc
  ULONG count;
};
TestSource gTest = {nullptr, 0};

const Os2HookProcess* TestProcessOfModule(HMODULE module) {
  for (ULONG i = 0; i < gTest.count; ++i) {
    if (gTest.processes[i].moduleHandle == module) return &gTest.processes[i];
  }
  return nullptr;
}

APIRET ListTestProcesses(GrowBlock* list) {
  for (ULONG i = 0; i < gTest.count; ++i) {
    const Os2HookProcess& p = gTest.processes[i];
    QSPREC record = {};
    record.recType = kProcessRecordType;
    record.pid = p.pid;
    record.parentPid = p.parentPid;
    record.type = p.type;
    record.status = p.status;
    record.sessionId = p.sessionId;
    record.moduleHandle = p.moduleHandle;
    record.threadCount = p.threadCount;
    if (!AppendRecord(list, &record, sizeof record)) return ERROR_NOT_ENOUGH_MEMORY;
    for (ULONG t = 0; t < p.threadCount; ++t) {
      QSTREC thread = {};
      thread.recType = kThreadRecordType;
      thread.tid = p.threads[t].tid;
      thread.priority = p.threads[t].priority;
      thread.state = p.threads[t].state;
      if (!AppendRecord(list, &thread, sizeof thread)) return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return NO_ERROR;
}

// ------------------------------------------------------------ the list
APIRET ReadList(CallerState* caller) {
  ScanContext* scan = &caller->scan;
  scan->processes.used = 0;
  scan->names.used = 0;
  if (!BeginList(&scan->list)) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = gTest.processes != nullptr ? ListTestProcesses(&scan->list)
                                         : ScanLiveProcesses(scan, &caller->workers);
  if (rc == NO_ERROR && !EndList(&scan->list)) rc = ERROR_NOT_ENOUGH_MEMORY;
  return rc;
}

// Copies the list to `buffer` and turns the thread-record places into
// addresses within it.
void CopyList(const GrowBlock& list, void* buffer) {
  char* base = static_cast<char*>(buffer);
  std::memcpy(base, list.data, list.used);
  QSPTRREC* head = reinterpret_cast<QSPTRREC*>(base);
  head->processes = reinterpret_cast<QSPREC*>(base + sizeof(QSPTRREC));
  for (QSPREC* record = head->processes; record->recType != QS_END;) {
    record->threads = reinterpret_cast<QSTREC*>(record + 1);
    record = reinterpret_cast<QSPREC*>(record->threads + record->threadCount);
  }
}

// A kept list serves only the call that directly follows its 111, whatever
// that call answers: a caller that gives up retrying makes a call without a
// buffer (87), and its next call reads the system anew.
APIRET FillStatus(PVOID buffer, ULONG size) {
  CallerState& caller = tCaller;
  const bool reuse = caller.kept;
  caller.kept = false;
  caller.answered = false;
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(QSPREC) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!reuse) {
    APIRET rc = ReadList(&caller);
    if (rc != NO_ERROR) return rc;
  }
  if (caller.scan.list.used > size) {
    caller.kept = true;
    return ERROR_BUFFER_OVERFLOW;
  }
  CopyList(caller.scan.list, buffer);
  caller.answered = true;
  return NO_ERROR;
}

// ------------------------------------------------------------ module names
// The process `pid` of the list this thread was last answered, or nullptr.
const ListedProcess* AnsweredProcess(PID pid) {
  const CallerState& caller = tCaller;
  if (!caller.answered) return nullptr;
  const ListedProcess* first = reinterpret_cast<const ListedProcess*>(caller.scan.processes.data);
  const ListedProcess* last = first + caller.scan.processes.used / sizeof(ListedProcess);
  const ListedProcess* found = std::lower_bound(
      first, last, pid, [](const ListedProcess& p, PID id) { return p.pid < id; });
  return found != last && found->pid == pid ? found : nullptr;
}

}  // namespace

// ------------------------------------------------------------ the calls
APIRET DosQuerySysState(ULONG entityList, ULONG level, PID pid, TID tid, PVOID buffer,
                        ULONG size) {
  // Every process and thread is listed whatever the selection: the program
  // asks for all of them, and the other entities have no Linux counterpart.
  (void)entityList;
  (void)level;
  (void)pid;
  (void)tid;
  return FillStatus(buffer, size);
}

USHORT DosQProcStatus(PVOID buffer, USHORT size) {
  return static_cast<USHORT>(FillStatus(buffer, size));
}

APIRET DosQueryModuleName(HMODULE module, ULONG length, PCHAR name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (module == 0) return ERROR_INVALID_HANDLE;
  if (gTest.processes != nullptr) {
    const Os2HookProcess* p = TestProcessOfModule(module);
    if (p == nullptr || p->moduleName == nullptr) return ERROR_INVALID_HANDLE;
    return PutName(p->moduleName, std::strlen(p->moduleName), length, name);
  }
  const ListedProcess* listed = AnsweredProcess(module);
  if (listed == nullptr || listed->nameRc == kNameUnread) return LiveModuleName(module, length, name);
  if (listed->nameRc != NO_ERROR) return listed->nameRc;
  return PutName(tCaller.scan.names.data + listed->nameOffset, listed->nameLength, length, name);
}

void Os2HookSetProcesses(const Os2HookProcess* processes, ULONG count) {
  gTest = {processes, processes != nullptr ? count : 0};
}

}  // namespace denlo::os2
