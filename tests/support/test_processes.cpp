// SPDX-License-Identifier: MIT
// The processes a test lists in place of /proc (test_processes.h).
#include "test_processes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "os2test.h"

namespace denlo::os2 {

namespace {

constexpr ULONG kProcessRecordType = 1;
constexpr ULONG kThreadRecordType = 0x100;

struct TestSource {
  const Os2TestProcess* processes;  // nullptr: /proc
  ULONG count;
};
TestSource gTest = {nullptr, 0};
// The copy that gTest points into holds the processes, then all their
// threads, then all their names, in one block of the C heap. Because it is
// a copy, a test may hand over its own temporaries. Because it is not taken
// with MemAlloc, it does not disturb a test that counts allocations.
void* gTestBlock = nullptr;

Os2TestProcess* CopyTestProcesses(const Os2TestProcess* processes, ULONG count) {
  size_t threadBytes = 0;
  size_t nameBytes = 1;
  for (ULONG i = 0; i < count; ++i) {
    threadBytes += sizeof(Os2TestThread) * processes[i].threadCount;
    if (processes[i].moduleName != nullptr) nameBytes += std::strlen(processes[i].moduleName) + 1;
  }
  const size_t processBytes = sizeof(Os2TestProcess) * count;
  char* block = static_cast<char*>(std::malloc(processBytes + threadBytes + nameBytes));
  if (block == nullptr) return nullptr;
  Os2TestProcess* copies = reinterpret_cast<Os2TestProcess*>(block);
  Os2TestThread* threads = reinterpret_cast<Os2TestThread*>(block + processBytes);
  char* names = block + processBytes + threadBytes;
  for (ULONG i = 0; i < count; ++i) {
    copies[i] = processes[i];
    copies[i].threads = threads;
    for (ULONG t = 0; t < processes[i].threadCount; ++t) *threads++ = processes[i].threads[t];
    if (processes[i].moduleName != nullptr) {
      std::strcpy(names, processes[i].moduleName);
      copies[i].moduleName = names;
      names += std::strlen(names) + 1;
    }
  }
  return copies;
}

const Os2TestProcess* TestProcessOfModule(HMODULE module) {
  for (ULONG i = 0; i < gTest.count; ++i) {
    if (gTest.processes[i].moduleHandle == module) return &gTest.processes[i];
  }
  return nullptr;
}

// ------------------------------------------------------------ the list
size_t ListSize(bool threadRecords) {
  size_t size = sizeof(QSPTRREC) + sizeof(QSPREC) * (size_t(gTest.count) + 1);
  for (ULONG i = 0; threadRecords && i < gTest.count; ++i) {
    size += sizeof(QSTREC) * gTest.processes[i].threadCount;
  }
  return size;
}

// Writes the list at `base` as the layer writes its own: the thread records
// right behind their process, and each process record's thread address
// where that many thread records end at the next record, which in a list
// of process records alone is right behind it.
void LayOut(char* base, bool threadRecords) {
  QSPTRREC* head = reinterpret_cast<QSPTRREC*>(base);
  *head = {};
  char* at = base + sizeof(QSPTRREC);
  head->processes = reinterpret_cast<QSPREC*>(at);
  for (ULONG i = 0; i < gTest.count; ++i) {
    const Os2TestProcess& p = gTest.processes[i];
    QSPREC* record = reinterpret_cast<QSPREC*>(at);
    *record = {};
    record->recType = kProcessRecordType;
    record->pid = p.pid;
    record->parentPid = p.parentPid;
    record->type = p.type;
    record->status = p.status;
    record->sessionId = p.sessionId;
    record->moduleHandle = p.moduleHandle;
    record->threadCount = p.threadCount;
    at += sizeof(QSPREC);
    for (ULONG t = 0; threadRecords && t < p.threadCount; ++t) {
      QSTREC* thread = reinterpret_cast<QSTREC*>(at);
      *thread = {};
      thread->recType = kThreadRecordType;
      thread->tid = p.threads[t].tid;
      thread->priority = p.threads[t].priority;
      thread->state = p.threads[t].state;
      at += sizeof(QSTREC);
    }
    const uintptr_t end = reinterpret_cast<uintptr_t>(at);
    record->threads = reinterpret_cast<QSTREC*>(end - sizeof(QSTREC) * uintptr_t(p.threadCount));
  }
  QSPREC* last = reinterpret_cast<QSPREC*>(at);
  *last = {};
  last->recType = QS_END;
}

// The answers of the layer's own entries, from the list: 87 for a buffer
// that is missing or not aligned for the records, 111 for one too small,
// which is then left as it was.
APIRET ListStatus(PVOID buffer, ULONG size, bool threadRecords) {
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(QSPREC) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (ListSize(threadRecords) > size) return ERROR_BUFFER_OVERFLOW;
  LayOut(static_cast<char*>(buffer), threadRecords);
  return NO_ERROR;
}

APIRET ListedSysState(ULONG entityList, ULONG level, PID pid, TID tid, PVOID buffer, ULONG size) {
  if (gTest.processes == nullptr) return DosQuerySysState(entityList, level, pid, tid, buffer, size);
  return ListStatus(buffer, size, (entityList & kQsProcessRecordsAlone) == 0);
}

USHORT ListedProcStatus(PVOID buffer, USHORT size) {
  if (gTest.processes == nullptr) return DosQProcStatus(buffer, size);
  return static_cast<USHORT>(ListStatus(buffer, size, true));
}

// ------------------------------------------------------------ the rest of /proc
const char* ModuleNameOf(HMODULE module) {
  const Os2TestProcess* p = TestProcessOfModule(module);
  return p != nullptr ? p->moduleName : nullptr;
}

bool ParentOf(PID pid, PID* parent) {
  for (ULONG i = 0; i < gTest.count; ++i) {
    if (gTest.processes[i].pid == pid) {
      *parent = gTest.processes[i].parentPid;
      return true;
    }
  }
  return false;
}

const Os2TestStandIn kStandIn = {ModuleNameOf, ParentOf};

template <typename F>
PFN AsPfn(F* function) {
  return reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(function));
}

template <typename F>
F Located(HMODULE module, ULONG ordinal, F missing) {
  PFN entry = nullptr;
  if (DosQueryProcAddr(module, ordinal, nullptr, &entry) != NO_ERROR) return missing;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

void Os2TestSetProcesses(const Os2TestProcess* processes, ULONG count) {
  const bool listed = gTest.processes != nullptr;
  Os2TestProcess* copies = processes != nullptr ? CopyTestProcesses(processes, count) : nullptr;
  std::free(gTestBlock);
  gTestBlock = copies;
  gTest = {copies, copies != nullptr ? count : 0};
  Os2TestSetStandIn(copies != nullptr ? &kStandIn : nullptr);
  if (copies != nullptr && !listed) {
    Os2TestSetOrdinalEntry(kOrdinalDosQuerySysState, AsPfn(&ListedSysState));
    Os2TestSetOrdinalEntry(kOrdinalDosQProcStatus, AsPfn(&ListedProcStatus));
  }
}

Os2TestStatusEntries Os2TestLocatedEntries() {
  HMODULE module = 0;
  if (DosQueryModuleHandle("DOSCALLS", &module) != NO_ERROR) return {&DosQuerySysState, &DosQProcStatus};
  return {Located(module, kOrdinalDosQuerySysState, &DosQuerySysState),
          Located(module, kOrdinalDosQProcStatus, &DosQProcStatus)};
}

}  // namespace denlo::os2
