// SPDX-License-Identifier: MIT
// The process status service and module names, answered from /proc.
//
// The list is built in the records' final layout, in one block that belongs
// to the calling thread; procstat_scan.cpp fills it from /proc. Its
// addresses are filled in only when it is copied into the caller's buffer.
//
// Each calling thread keeps its own scan from one call to the next. Once the
// scan's blocks have grown, a new scan costs no heap traffic. The list kept
// for a retry after 111 is then always the caller's own, and threads never
// share any state. That state lives in a block of the layer's heap held by
// a thread key, not in a thread_local: a thread_local with a destructor has
// the C library register the destructor on the thread's first call, and a
// registration that finds no memory ends the process. The key's own
// destructor releases the block when the thread ends.
//
// The module names are read in the same pass as the list. Until the thread
// asks for the status again, DosQueryModuleName answers for a process of the
// last list it was given from those names. That way the name comes from the
// same process the caller saw in the list, read moments earlier.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "os2test.h"
#include "os2_internal.h"
#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

// The scan of one calling thread, released when the thread ends.
// `kept` is true when its list was too big for the caller (111). The list
// then serves the thread's very next call, and that call only.
// `answered` is true when the thread's last status call answered 0 with
// the live list; DosQueryModuleName then answers from that list's names.
struct CallerState {
  ScanContext scan;
  bool kept = false;
  bool answered = false;
  // Made in a block of MemAlloc; the class's own placement form keeps the
  // toolkit from defining the global one.
  static void* operator new(size_t, void* at) noexcept { return at; }
};

// A thread key's destructor runs as a thread ends, so this code must still
// be there then: the shared toolkit is never unloaded (-z nodelete), and a
// plugin that links the archive must not be either.
pthread_once_t gCallerKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gCallerKey;
bool gHaveCallerKey = false;

void ReleaseCaller(void* state) {
  CallerState* caller = static_cast<CallerState*>(state);
  caller->~CallerState();
  MemFree(caller);
}

void CreateCallerKey() { gHaveCallerKey = pthread_key_create(&gCallerKey, ReleaseCaller) == 0; }

// The calling thread's state; nullptr before its first status call.
CallerState* ExistingCaller() {
  pthread_once(&gCallerKeyOnce, CreateCallerKey);
  return gHaveCallerKey ? static_cast<CallerState*>(pthread_getspecific(gCallerKey)) : nullptr;
}

// The calling thread's state, made on its first call; nullptr when there is
// no memory (or no key) for it.
CallerState* Caller() {
  CallerState* caller = ExistingCaller();
  if (caller != nullptr || !gHaveCallerKey) return caller;
  void* block = MemAlloc(sizeof(CallerState));
  if (block == nullptr) return nullptr;
  caller = new (block) CallerState();
  if (pthread_setspecific(gCallerKey, caller) != 0) {
    ReleaseCaller(caller);
    return nullptr;
  }
  return caller;
}

bool BeginList(GrowBlock* list) {
  list->Truncate(0);
  QSPTRREC head = {};
  return list->Append(&head, sizeof head);
}

bool EndList(GrowBlock* list) {
  QSPREC end = {};
  end.recType = QS_END;
  return list->Append(&end, sizeof end);
}

#ifdef DENLO_TEST_SEAMS
// What a test's own status entry lists in place of /proc tells of its
// processes (os2test.h); nullptr while the system's own are listed.
const Os2TestStandIn* gStandIn = nullptr;
#endif

// ------------------------------------------------------------ the list
APIRET ReadList(ScanContext* scan, bool threadRecords) {
  scan->threadRecords = threadRecords;
  scan->processes.Truncate(0);
  scan->names.Truncate(0);
  scan->threadsUsed = 1;
  if (!BeginList(&scan->list)) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = ScanLiveProcesses(scan, threadRecords);
  if (rc == NO_ERROR && !EndList(&scan->list)) rc = ERROR_NOT_ENOUGH_MEMORY;
  return rc;
}

// Copies the list to `buffer` and fills in the thread-record addresses.
// They point at the records right behind each process record. In a list of
// process records alone there are none, so the address is where that many
// thread records would begin if they ended at the next process record.
void CopyList(const ScanContext& scan, void* buffer) {
  char* base = static_cast<char*>(buffer);
  std::memcpy(base, scan.list.data(), scan.list.used());
  QSPTRREC* head = reinterpret_cast<QSPTRREC*>(base);
  head->processes = reinterpret_cast<QSPREC*>(base + sizeof(QSPTRREC));
  for (size_t at = sizeof(QSPTRREC);;) {
    QSPREC* record = reinterpret_cast<QSPREC*>(base + at);
    if (record->recType == QS_END) break;
    const size_t next = NextRecordOffset(at, *record, scan.threadRecords);
    const uintptr_t end = reinterpret_cast<uintptr_t>(base + next);
    record->threads = reinterpret_cast<QSTREC*>(end - sizeof(QSTREC) * uintptr_t(record->threadCount));
    at = next;
  }
}

// A kept list serves only the call that directly follows its 111, and only
// when that call asks for the same kind of records. Any other call drops
// it, even one that fails. So a caller that gives up retrying makes one
// call without a buffer (87), and its next call reads the system anew.
APIRET FillStatus(PVOID buffer, ULONG size, bool threadRecords) {
  CallerState* existing = ExistingCaller();
  const bool reuse = existing != nullptr && existing->kept &&
                     existing->scan.threadRecords == threadRecords;
  if (existing != nullptr) existing->kept = existing->answered = false;
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(QSPREC) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  CallerState* caller = existing != nullptr ? existing : Caller();
  if (caller == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (!reuse) {
    APIRET rc = ReadList(&caller->scan, threadRecords);
    if (rc != NO_ERROR) return rc;
  }
  if (caller->scan.list.used() > size) {
    caller->kept = true;
    return ERROR_BUFFER_OVERFLOW;
  }
  CopyList(caller->scan, buffer);
  caller->answered = true;
  return NO_ERROR;
}

// ------------------------------------------------------------ module names
// The process `pid` in the last list this thread was given, or nullptr.
const ListedProcess* AnsweredProcess(const CallerState* caller, PID pid) {
  if (caller == nullptr || !caller->answered) return nullptr;
  const ListedProcess* first = reinterpret_cast<const ListedProcess*>(caller->scan.processes.data());
  const ListedProcess* last = first + caller->scan.processes.used() / sizeof(ListedProcess);
  const ListedProcess* found = std::lower_bound(
      first, last, pid, [](const ListedProcess& p, PID id) { return p.pid < id; });
  return found != last && found->pid == pid ? found : nullptr;
}

}  // namespace

// ------------------------------------------------------------ the calls
APIRET DosQuerySysState(ULONG entityList, ULONG level, PID pid, TID tid, PVOID buffer,
                        ULONG size) {
  // Every process is listed whatever the caller selects. The program always
  // asks for all of them, and the other entities have nothing to match on
  // Linux.
  (void)level;
  (void)pid;
  (void)tid;
  return FillStatus(buffer, size, (entityList & kQsProcessRecordsAlone) == 0);
}

USHORT DosQProcStatus(PVOID buffer, USHORT size) {
  return static_cast<USHORT>(FillStatus(buffer, size, true));
}

APIRET DosQueryModuleName(HMODULE module, ULONG length, PCHAR name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (module == 0) return ERROR_INVALID_HANDLE;
#ifdef DENLO_TEST_SEAMS
  if (gStandIn != nullptr) {
    const char* text = gStandIn->moduleName(module);
    if (text == nullptr) return ERROR_INVALID_HANDLE;
    // A test's name stands for a link target, and is answered as one.
    const ModuleName named = {NameKind::kLink, {text, std::strlen(text)}, {nullptr, 0},
                              {nullptr, 0}};
    return AnswerName(named, length, name);
  }
#endif
  const CallerState* caller = ExistingCaller();
  const ListedProcess* listed = AnsweredProcess(caller, module);
  if (listed != nullptr) {
    return AnswerName(NameOf(*listed, caller->scan.names.data()), length, name);
  }
  return LiveModuleName(module, length, name);
}

#ifdef DENLO_TEST_SEAMS
bool TestProcessParent(PID pid, PID* parent, bool* found) {
  if (gStandIn == nullptr) return false;
  *found = gStandIn->parentOf(pid, parent);
  return true;
}

void Os2TestSetStandIn(const Os2TestStandIn* standIn) { gStandIn = standIn; }

ULONG Os2TestScanThreadsUsed() {
  const CallerState* caller = ExistingCaller();
  return caller != nullptr ? caller->scan.threadsUsed : 0;
}
#endif

}  // namespace denlo::os2
