// SPDX-License-Identifier: MIT
// Status snapshots: one copy of the process status, annotated and indexed.
#include <cstring>
#include <mutex>

#include "owners.h"
#include "proc_internal.h"
#include "proc_records.h"

namespace denlo {
using namespace detail;
using namespace os2;

namespace {

constexpr uint32_t kStatusEntities = QS_PROCESS | QS_SEMAPHORE | QS_MTE | QS_SHMEMORY;
constexpr uint32_t kFirstLinkedPid = 3;  // ids 0 to 2 are never linked to a parent
constexpr uint32_t kLargest16BitSize = 0xFFFF;

// The service's entries are located once for the whole process. The first
// thread that needs them locates them under the lock, and every call then
// works with its own copy of them.
struct ServiceEntries {
  bool located;
  PFN_DOSQUERYSYSSTATE sysState;
  PFN_DOSQPROCSTATUS procStatus;
};
ServiceEntries gService = {false, nullptr, nullptr};
std::mutex gServiceLock;

template <typename F>
F FromPfn(PFN entry) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(entry));
}

APIRET LocateService(ServiceEntries* found) {
  HMODULE module = 0;
  APIRET rc = DosQueryModuleHandle("DOSCALLS", &module);
  if (rc != NO_ERROR) return rc;
  PFN entry = nullptr;
  rc = DosQueryProcAddr(module, kOrdinalDosQuerySysState, nullptr, &entry);
  if (rc == NO_ERROR) {
    found->sysState = FromPfn<PFN_DOSQUERYSYSSTATE>(entry);
  } else {
    rc = DosQueryProcAddr(module, kOrdinalDosQProcStatus, nullptr, &entry);
    if (rc != NO_ERROR) return rc;
    found->procStatus = FromPfn<PFN_DOSQPROCSTATUS>(entry);
  }
  found->located = true;
  return NO_ERROR;
}

APIRET ServiceEntriesOf(ServiceEntries* entries) {
  std::lock_guard<std::mutex> lock(gServiceLock);
  if (!gService.located) {
    ServiceEntries found = {false, nullptr, nullptr};
    APIRET rc = LocateService(&found);
    if (rc != NO_ERROR) return rc;
    gService = found;
  }
  *entries = gService;
  return NO_ERROR;
}

APIRET CallService(const ServiceEntries& service, void* buffer, uint32_t size,
                   bool threadRecords) {
  if (service.sysState != nullptr) {
    const uint32_t entities = kStatusEntities | (threadRecords ? 0 : kQsProcessRecordsAlone);
    return service.sysState(entities, 0, 0, 0, buffer, size);
  }
  if (service.procStatus != nullptr) {
    // The 16-bit entry cannot be given more than 65535 bytes. Once that is
    // not enough, growing the buffer further cannot help, so the list that
    // the service keeps for a retry is abandoned (see AbandonRetry).
    APIRET rc = service.procStatus(
        buffer, static_cast<USHORT>(size < kLargest16BitSize ? size : kLargest16BitSize));
    if (rc != ERROR_BUFFER_OVERFLOW || size <= kLargest16BitSize) return rc;
    service.procStatus(nullptr, 0);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_INVALID_NAME;
}

// Where the record after `record` (at `at`) begins. Normally that is behind
// its thread records, which must lie in the buffer. In a list of process
// records alone it is right behind the record itself, and the record's
// thread-record address then points just where that many thread records
// would end there. Returns 0 when neither holds, since the list is then
// malformed.
uintptr_t NextRecord(const QSPREC* record, uintptr_t at, uintptr_t start, uintptr_t end,
                     bool threadRecords) {
  const uintptr_t threads = reinterpret_cast<uintptr_t>(record->threads);
  const uintptr_t span = sizeof(QSTREC) * uintptr_t(record->threadCount);
  if (threads >= start && threads <= end && (end - threads) / sizeof(QSTREC) >= record->threadCount &&
      threads % alignof(QSTREC) == 0) {
    return threads + span;
  }
  return !threadRecords && threads + span == at + sizeof(QSPREC) ? at + sizeof(QSPREC) : 0;
}

// Collects the new copy's records in walk order, never reading outside the
// buffer. Returns false when the list runs past it. With `records` nullptr
// it only counts.
bool WalkCopy(void* buffer, uint32_t size, bool threadRecords, QSPREC** records, uint32_t* count,
              uint32_t* pidSum) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t end = start + size;
  if (size < sizeof(QSPTRREC)) return false;
  uintptr_t at = reinterpret_cast<uintptr_t>(static_cast<QSPTRREC*>(buffer)->processes);
  uint32_t n = 0;
  uint32_t sum = 0;
  for (;;) {
    if (at < start + sizeof(QSPTRREC) || at > end || end - at < sizeof(QSPREC) ||
        at % alignof(QSPREC) != 0) {
      return false;
    }
    QSPREC* record = reinterpret_cast<QSPREC*>(at);
    if (record->recType == QS_END) break;
    // Every next record must lie behind the whole current one, so the walk
    // always ends.
    const uintptr_t next = NextRecord(record, at, start, end, threadRecords);
    if (next < at + sizeof(QSPREC)) return false;
    if (records != nullptr) {
      records[n] = record;
      record->index = n;
      record->parent = nullptr;
    }
    sum += record->pid;
    ++n;
    at = next;
  }
  *count = n;
  *pidSum = sum;
  return true;
}

// After a 111 the service keeps its list for this thread's very next call.
// A caller that does not retry makes that call without a buffer, so that
// its next refresh reads the system anew instead of the moment it gave up.
void AbandonRetry() { (void)QuerySystemStatus(nullptr, 0, true); }  // asks for no list

// Fetches a new copy at the current buffer size, and grows the buffer by
// kStatusBufferStep on every 111. A retry that cannot be made abandons the
// list kept for it.
APIRET FetchCopy(StatusSnapshot* s, os2::Array<char>* copy) {
  for (bool retry = false;; retry = true) {
    if (!copy->Allocate(s->bufferSize)) {
      if (retry) AbandonRetry();
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    APIRET rc = QuerySystemStatus(copy->get(), s->bufferSize, s->threadRecords);
    if (rc == NO_ERROR) return NO_ERROR;
    copy->Reset();  // released before the larger one is allocated, so both never exist at once
    if (rc != ERROR_BUFFER_OVERFLOW) return rc;
    if (s->bufferSize > 0xFFFFFFFFu - kStatusBufferStep) {
      AbandonRetry();
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    s->bufferSize += kStatusBufferStep;
  }
}

// Links each record from id 3 on to the first record of its parent's id.
void LinkParents(StatusSnapshot* s) {
  for (uint32_t i = 0; i < s->processCount; ++i) {
    QSPREC* record = s->records[i];
    if (record->pid < kFirstLinkedPid) continue;
    const uint32_t parent = pidindex::FirstRecordOf(s->pids, record->parentPid);
    if (parent != pidindex::kNoRecord) record->parent = s->records[parent];
  }
}

// Measures each record's depth, walking each chain of parents only once: a
// record's depth is its parent's plus one. Reused ids can link parents into
// a loop, so a chain is followed at most processCount steps, and the
// records of a loop get the depth processCount. `depth` and `path` have
// room for processCount numbers each.
void MeasureDepths(StatusSnapshot* s, uint32_t* depth, uint32_t* path) {
  const uint32_t n = s->processCount;
  constexpr uint32_t kUnknown = 0xFFFFFFFF;
  constexpr uint32_t kOnPath = kUnknown - 1;
  for (uint32_t i = 0; i < n; ++i) depth[i] = kUnknown;
  s->maxDepth = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t length = 0;
    uint32_t at = i;
    while (depth[at] == kUnknown) {
      const QSPREC* parent = s->records[at]->parent;
      if (parent == nullptr) {
        depth[at] = 0;
        break;
      }
      depth[at] = kOnPath;
      path[length++] = at;
      at = parent->index;
    }
    uint32_t base = depth[at] == kOnPath ? n : depth[at];
    while (length > 0) {
      base = base < n ? base + 1 : n;
      depth[path[--length]] = base;
    }
    if (s->records[i]->pid >= kFirstLinkedPid && depth[i] > s->maxDepth) s->maxDepth = depth[i];
  }
}

void ReleaseCopy(StatusSnapshot* s) {
  MemFree(s->statusBuffer);
  MemFree(s->userArea);
  MemFree(s->records);
  pidindex::ReleasePidIndex(&s->pids);
}

// The snapshot takes `buffer` in. Everything the new copy needs is
// allocated, and its index built, before the old copy goes, so that a
// failure leaves the snapshot as it was.
APIRET TakeInCopy(StatusSnapshot* s, os2::Array<char>* buffer, uint32_t count,
                  uint32_t pidSum, uint64_t listedBy) {
  os2::Array<QSPREC*> records;
  os2::Array<uint32_t> depthWork;  // the depth pass's two arrays
  os2::Array<char> userArea;
  pidindex::Builder builder;
  const size_t userBytes = static_cast<size_t>(count) * s->userSize;
  if (!records.Allocate(count) || !depthWork.Allocate(2 * size_t(count)) || !builder.Begin(count)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Allocated zeroed rather than cleared afterwards, so that a user area the
  // caller never touches, as the program's, costs no page.
  if (s->userSize != 0) {
    char* zeroed = static_cast<char*>(MemAllocZeroed(userBytes));
    if (zeroed == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    userArea.Adopt(zeroed, userBytes);
  }
  uint32_t walked = 0;
  uint32_t sum = 0;
  WalkCopy(buffer->get(), s->bufferSize, s->threadRecords, records.get(), &walked, &sum);
  for (uint32_t i = 0; i < count; ++i) builder.Note(i, records[i]->pid, records[i]->parentPid);
  pidindex::PidIndex pids = {};
  if (!builder.Finish(&pids)) return ERROR_NOT_ENOUGH_MEMORY;
  ReleaseCopy(s);
  s->statusBuffer = buffer->Release();
  s->pidSum = pidSum;
  s->listedBy = listedBy;
  s->processCount = count;
  s->userArea = userArea.Release();
  s->records = records.Release();
  s->pids = pids;
  LinkParents(s);
  MeasureDepths(s, depthWork.get(), depthWork.get() + count);
  return NO_ERROR;
}

APIRET Refresh(StatusSnapshot* s, uint32_t flags, uint32_t* refreshed) {
  os2::Array<char> buffer;
  APIRET rc = FetchCopy(s, &buffer);
  if (rc != NO_ERROR) return rc;
  ULONGLONG listedBy = 0;
  if (Os2QueryStatusClock(&listedBy) != NO_ERROR) listedBy = 0;
  uint32_t count = 0;
  uint32_t pidSum = 0;
  if (!WalkCopy(buffer.get(), s->bufferSize, s->threadRecords, nullptr, &count, &pidSum)) {
    return ERROR_INVALID_DATA;
  }
  if ((flags & kRefreshKeepUnchanged) != 0 && pidSum == s->pidSum) return NO_ERROR;
  rc = TakeInCopy(s, &buffer, count, pidSum, listedBy);
  if (rc != NO_ERROR) return rc;
  *refreshed = 1;
  return NO_ERROR;
}

}  // namespace

APIRET detail::QuerySystemStatus(void* buffer, uint32_t size, bool threadRecords) {
  ServiceEntries service = {false, nullptr, nullptr};
  APIRET rc = ServiceEntriesOf(&service);
  return rc != NO_ERROR ? rc : CallService(service, buffer, size, threadRecords);
}

#ifdef DENLO_TEST_SEAMS
void detail::ForgetServiceEntries() {
  std::lock_guard<std::mutex> lock(gServiceLock);
  gService = ServiceEntries{false, nullptr, nullptr};
}
#endif

APIRET detail::FindProcessRecord(StatusSnapshot* snapshot, uint32_t pid, QSPREC** record) {
  const uint32_t first = pidindex::FirstRecordOf(snapshot->pids, pid);
  if (first == pidindex::kNoRecord) return ERROR_FILE_NOT_FOUND;
  *record = snapshot->records[first];
  return NO_ERROR;
}

APIRET detail::CreateSnapshot(StatusSnapshot** snapshot, uint32_t userSize,
                              bool threadRecords) {
  if (snapshot == nullptr) return ERROR_INVALID_PARAMETER;
  StatusSnapshot* s = static_cast<StatusSnapshot*>(MemAlloc(sizeof(StatusSnapshot)));
  if (s == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memset(s, 0, sizeof *s);
  s->userSize = userSize;
  s->bufferSize = kStatusBufferStep;
  s->threadRecords = threadRecords;
  *snapshot = s;
  return RefreshStatusSnapshot(s, 0, nullptr);
}

APIRET CreateStatusSnapshot(StatusSnapshot** snapshot, uint32_t userSize) {
  return CreateSnapshot(snapshot, userSize, true);
}

APIRET CreateProcessRecordsSnapshot(StatusSnapshot** snapshot, uint32_t userSize) {
  return CreateSnapshot(snapshot, userSize, false);
}

APIRET RefreshStatusSnapshot(StatusSnapshot* snapshot, uint32_t flags, uint32_t* refreshed) {
  uint32_t done = 0;
  APIRET rc = snapshot == nullptr ? ERROR_INVALID_PARAMETER : Refresh(snapshot, flags, &done);
  if (refreshed != nullptr) *refreshed = done;
  return rc;
}

APIRET QueryMaxDepth(StatusSnapshot* snapshot, uint32_t* maxDepth) {
  if (snapshot == nullptr || maxDepth == nullptr) return ERROR_INVALID_PARAMETER;
  *maxDepth = snapshot->maxDepth;
  return NO_ERROR;
}

APIRET DestroyStatusSnapshot(StatusSnapshot* snapshot) {
  if (snapshot == nullptr) return ERROR_INVALID_PARAMETER;
  ReleaseCopy(snapshot);
  std::memset(snapshot, 0, sizeof *snapshot);
  MemFree(snapshot);
  return NO_ERROR;
}

}  // namespace denlo
