// SPDX-License-Identifier: MIT
// Reading all processes of /proc for the status service: on the calling
// thread, or shared among worker threads when the system is large enough
// for them to pay.
//
// The sorted ids are cut into ranges of about equal size, one per thread,
// and each thread takes the next range nobody has taken, until none is
// left: a worker that finds no processor free for a while leaves its range
// to the others instead of holding them up. A process costs a read or two,
// but with thread records one of many threads costs a read per thread: its
// reader offers those in chunks, which every thread takes up once the
// ranges are gone (and the reader itself meanwhile), so that one process of
// thousands of threads is read by all of them. The ranges are joined in
// order.
//
// The calling process is read first, on the calling thread, before any
// worker exists: it is listed as it is without them. It is known by
// /proc/self, which names it as this /proc does, also from within a pid
// namespace that has no /proc of its own.
//
// A worker thread takes a descriptor table of its own, holding /proc alone:
// with one shared table, every open and close of the workers waits for the
// table's lock, and a table of its own keeps none of the program's
// descriptors open behind its back.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "os2_internal.h"
#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

constexpr long kProcSuperMagic = 0x9FA0;  // statfs(2): PROC_SUPER_MAGIC

// Measured on 15 cores, each process costing some 13 microseconds of system
// calls: a worker pays from a few dozen processes on (200 processes: 2.6 ms
// alone, 1.1 ms with 6 workers), and each core helps up to the last one
// (10,000 processes: 178 ms alone, 33 ms with 12 workers, 30 ms with 15;
// 3,200: 57 ms, 12 ms, 11 ms), so every core available gets one, up to 16.
// A thread record costs about as much as a process.
constexpr size_t kReadsPerWorker = 32;
constexpr size_t kThreadsPerChunk = 32;
// A worker's deepest frames hold a directory block of 16 KiB or a link
// target of 4 KiB.
constexpr size_t kWorkerStackSize = 128 * 1024;
// What a range is given before it is read: a process (with two threads when
// they are read) and 64 bytes of names, each; a range that needs more grows.
constexpr size_t kNameBytesPerProcess = 64;

// ------------------------------------------------------------ test settings
unsigned gForcedWorkers = 0;  // 0: chosen by the scan
bool gWorkersFailToStart = false;

// ------------------------------------------------------------ sharing
// The threads of one process, offered to every worker in chunks. It lives
// on its reader's stack until its last chunk is done.
struct ThreadJob {
  PID pid;
  QSTREC* places;
  size_t count;
  size_t chunks;
  std::atomic<size_t> nextChunk;
  std::atomic<size_t> chunksLeft;
  std::atomic<ReadOutcome> outcome;  // the first chunk that did not read, or kRead
  std::atomic<APIRET> rc;
};

struct ScanRange;

// What the threads of one scan share.
struct ScanShared {
  int proc;
  bool threadRecords;
  std::atomic<bool> sharing;  // other threads read too, so offering chunks pays
  std::atomic<bool> failed;
  // The calling process, read before the workers started.
  bool haveSelf;
  PID self;
  const GrowBlock* selfRecords;
  const GrowBlock* selfNames;
  ListedProcess selfListed;
  // Under `lock`: the jobs on offer (one per range at most) and the ranges
  // still being read. `changed` tells of a new job, a range done or a job done.
  pthread_mutex_t lock;
  pthread_cond_t changed;
  ThreadJob* jobs[kMaxScanWorkers];
  unsigned rangesLeft;
  // The ranges, taken in order by whichever thread comes first.
  ScanRange* ranges;
  unsigned rangeCount;
  std::atomic<unsigned> nextRange;
};

// A run of the sorted ids, read by one thread. The listed processes take
// the place of the ids read, from the start of the run.
struct ScanRange {
  ScanShared* shared;
  unsigned index;
  ListedProcess* processes;
  size_t count;
  size_t listed;
  GrowBlock* records;
  GrowBlock* names;
  APIRET rc;
};

class Locked {
 public:
  explicit Locked(ScanShared* s) : s_(s) { pthread_mutex_lock(&s_->lock); }
  ~Locked() { pthread_mutex_unlock(&s_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  ScanShared* s_;
};

// Reads chunk `chunk` of `job`; skipped once the scan has failed.
void ReadChunk(ScanShared* s, ThreadJob* job, size_t chunk) {
  if (!s->failed.load(std::memory_order_relaxed)) {
    const size_t first = chunk * kThreadsPerChunk;
    const size_t count = std::min(kThreadsPerChunk, job->count - first);
    const ReadResult r = ReadThreadPlaces(s->proc, job->pid, -1, job->places + first, count);
    ReadOutcome none = ReadOutcome::kRead;
    if (!Done(r) && job->outcome.compare_exchange_strong(none, r.outcome)) {
      job->rc.store(r.rc, std::memory_order_relaxed);
    }
    if (r.outcome == ReadOutcome::kFailed) s->failed.store(true, std::memory_order_relaxed);
  }
  if (job->chunksLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Locked locked(s);
    pthread_cond_broadcast(&s->changed);
  }
}

// A chunk of any job on offer, claimed; false when none is left. Under the lock.
bool ClaimAnyChunk(ScanShared* s, ThreadJob** job, size_t* chunk) {
  for (ThreadJob* offered : s->jobs) {
    if (offered == nullptr) continue;
    const size_t next = offered->nextChunk.fetch_add(1, std::memory_order_relaxed);
    if (next < offered->chunks) {
      *job = offered;
      *chunk = next;
      return true;
    }
  }
  return false;
}

// Reads chunks of the jobs on offer until `until()` holds, waiting for new
// ones in between. Entered and left with the lock held.
template <typename Until>
void HelpUntil(ScanShared* s, Until until) {
  ThreadJob* job = nullptr;
  size_t chunk = 0;
  while (!until()) {
    if (!ClaimAnyChunk(s, &job, &chunk)) {
      pthread_cond_wait(&s->changed, &s->lock);
      continue;
    }
    pthread_mutex_unlock(&s->lock);
    ReadChunk(s, job, chunk);
    pthread_mutex_lock(&s->lock);
  }
}

// The threads of process `pid`, read in chunks by every worker: this one's
// first, then any until all of them are done.
ReadResult ShareThreads(ScanRange* r, PID pid, QSTREC* places, size_t count) {
  ScanShared* s = r->shared;
  ThreadJob job = {pid, places, count, (count + kThreadsPerChunk - 1) / kThreadsPerChunk, {0},
                   {0}, {ReadOutcome::kRead}, {NO_ERROR}};
  job.chunksLeft.store(job.chunks, std::memory_order_relaxed);
  {
    Locked locked(s);
    s->jobs[r->index] = &job;
    pthread_cond_broadcast(&s->changed);
  }
  for (size_t chunk; (chunk = job.nextChunk.fetch_add(1, std::memory_order_relaxed)) < job.chunks;) {
    ReadChunk(s, &job, chunk);
  }
  {
    Locked locked(s);
    HelpUntil(s, [&] { return job.chunksLeft.load(std::memory_order_acquire) == 0; });
    s->jobs[r->index] = nullptr;
  }
  const ReadOutcome outcome = job.outcome.load(std::memory_order_relaxed);
  return outcome == ReadOutcome::kRead ? kReadDone
                                       : ReadResult{outcome, job.rc.load(std::memory_order_relaxed)};
}

// ------------------------------------------------------------ one range
// The calling process as it was read before the workers started.
ReadResult CopySelf(ScanRange* r, ListedProcess* listed) {
  const ScanShared& s = *r->shared;
  const ULONG base = static_cast<ULONG>(r->names->used());
  if (!r->records->Append(s.selfRecords->data(), s.selfRecords->used()) ||
      !r->names->Append(s.selfNames->data(), s.selfNames->used())) {
    return Failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  *listed = s.selfListed;
  for (NameSpan* span : {&listed->target, &listed->argv0, &listed->shortName}) span->offset += base;
  return kReadDone;
}

ReadResult ReadOne(ScanRange* r, PID pid, ListedProcess* listed) {
  ScanShared* s = r->shared;
  if (s->haveSelf && pid == s->self) return CopySelf(r, listed);
  ProcessRead read = {};
  read.pid = pid;
  read.threadRecords = s->threadRecords;
  const ScanOutput out = {r->records, r->names};
  ReadResult result = BeginProcess(s->proc, out, &read, listed);
  if (Done(result) && read.otherThreads != 0) {
    QSTREC* places = reinterpret_cast<QSTREC*>(r->records->data() + read.threadsAt);
    if (s->sharing.load(std::memory_order_relaxed) && read.otherThreads > kThreadsPerChunk) {
      read.task.Close();  // each chunk opens its own: a worker holds no more than alone
      result = ShareThreads(r, pid, places, read.otherThreads);
    } else {
      result = ReadThreadPlaces(s->proc, pid, read.task.get(), places, read.otherThreads);
    }
  }
  return FinishProcess(out, &read, result);
}

void ReadRange(ScanRange* r) {
  size_t listed = 0;
  ReadResult result = kReadDone;
  for (size_t i = 0; i < r->count && !r->shared->failed.load(std::memory_order_relaxed); ++i) {
    ListedProcess process = {};
    result = ReadOne(r, r->processes[i].pid, &process);
    if (result.outcome == ReadOutcome::kFailed) {
      r->shared->failed.store(true, std::memory_order_relaxed);
      break;
    }
    if (Done(result)) r->processes[listed++] = process;
    result = kReadDone;
  }
  r->listed = listed;
  r->rc = result.outcome == ReadOutcome::kFailed ? result.rc : NO_ERROR;
}

// Reads the ranges nobody has taken yet, then the chunks on offer until
// every range is done (none is offered in a scan of process records alone).
void ReadWhatIsLeft(ScanShared* s) {
  for (unsigned r; (r = s->nextRange.fetch_add(1, std::memory_order_relaxed)) < s->rangeCount;) {
    ReadRange(&s->ranges[r]);
    if (!s->threadRecords) continue;
    Locked locked(s);
    // Who waits, waits for a job or for the last range.
    if (--s->rangesLeft == 0) pthread_cond_broadcast(&s->changed);
  }
  if (!s->threadRecords) return;
  Locked locked(s);
  HelpUntil(s, [s] { return s->rangesLeft == 0; });
}

// The descriptors of a worker's own table but /proc: the program's, which
// it neither needs nor should keep open, and any of a scan of the calling
// thread at the moment it took its copy. Without close_range(2) the copy
// stays as it is.
void KeepOnlyProc(int proc) {
#ifdef SYS_close_range
  if (proc > 0) (void)syscall(SYS_close_range, 0u, unsigned(proc - 1), 0u);
  (void)syscall(SYS_close_range, unsigned(proc + 1), ~0u, 0u);
#else
  (void)proc;
#endif
}

void* ReadOnWorker(void* shared) {
  ScanShared* s = static_cast<ScanShared*>(shared);
  // When no table of its own can be had, the shared one serves as well.
  if (unshare(CLONE_FILES) == 0) KeepOnlyProc(s->proc);
  ReadWhatIsLeft(s);
  return nullptr;
}

// ------------------------------------------------------------ workers
// The threads of the whole system, as /proc/loadavg counts them (of every
// pid namespace): what a scan with thread records costs at most. `fallback`
// when it cannot be read.
size_t SystemThreads(int proc, size_t fallback) {
  ScanFd fd(ScanOpenAt(proc, "loadavg", O_RDONLY | O_CLOEXEC));
  char text[128];
  const ssize_t n = fd.open() ? ScanReadFd(fd.get(), text, sizeof text - 1) : -1;
  if (n <= 0) return fallback;
  text[n] = '\0';
  const char* slash = std::strchr(text, '/');
  size_t threads = 0;
  for (const char* p = slash != nullptr ? slash + 1 : "x"; *p >= '0' && *p <= '9'; ++p) {
    threads = threads * 10 + static_cast<size_t>(*p - '0');
  }
  return threads != 0 ? threads : fallback;
}

// Threads that read /proc; with 1, the calling thread reads alone. While an
// allocation is planned to fail, it does so too, so that the n-th
// allocation from now is the same one in every run.
unsigned ChooseWorkers(int proc, size_t count, bool threadRecords) {
  size_t workers = gForcedWorkers;
  if (workers == 0) {
    if (Os2AllocationFailurePlanned()) return 1;
    const size_t cost = threadRecords ? std::max(count, SystemThreads(proc, count)) : count;
    workers = std::min<size_t>(cost / kReadsPerWorker, kMaxScanWorkers);
    if (workers > 1) workers = std::min<size_t>(workers, UsableProcessors());
  }
  workers = std::min<size_t>(workers, kMaxScanWorkers);
  return static_cast<unsigned>(std::max<size_t>(1, std::min(workers, count)));
}

// Starts `count` workers; workers take no signals. The number started.
unsigned StartWorkers(ScanShared* s, unsigned count, pthread_t* threads) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  const bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr) pthread_attr_setstacksize(&attr, kWorkerStackSize);
  unsigned running = 0;
  while (running < count && !gWorkersFailToStart &&
         pthread_create(&threads[running], haveAttr ? &attr : nullptr, ReadOnWorker, s) == 0) {
    ++running;
  }
  if (haveAttr) pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return running;
}

// ------------------------------------------------------------ the join
// Appends the ranges from the second on to the first, in order: records,
// processes and names. The first failure in pid order is the answer.
APIRET JoinRanges(ScanContext* scan, const ScanRange* ranges, unsigned count) {
  for (unsigned r = 0; r < count; ++r) {
    if (ranges[r].rc != NO_ERROR) return ranges[r].rc;
  }
  ListedProcess* all = reinterpret_cast<ListedProcess*>(scan->processes.data());
  size_t listed = ranges[0].listed;
  for (unsigned r = 1; r < count; ++r) {
    const ScanRange& range = ranges[r];
    const ULONG base = static_cast<ULONG>(scan->names.used());
    if (!scan->names.Append(range.names->data(), range.names->used()) ||
        !scan->list.Append(range.records->data(), range.records->used())) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (size_t i = 0; i < range.listed; ++i) {
      ListedProcess& p = all[listed + i];
      p = range.processes[i];
      for (NameSpan* span : {&p.target, &p.argv0, &p.shortName}) span->offset += base;
    }
    listed += range.listed;
  }
  scan->processes.Truncate(listed * sizeof(ListedProcess));
  return NO_ERROR;
}

// Gives every range its blocks, sized for what it will read. Allocated
// here: a worker that allocates nothing needs no heap arena of its own,
// which a thread's first allocation sets up.
bool PlaceRanges(ScanContext* scan, ScanShared* s, size_t count, unsigned workers,
                 ScanRange* ranges) {
  const size_t recordBytes = sizeof(QSPREC) + (s->threadRecords ? 2 * sizeof(QSTREC) : 0);
  ListedProcess* ids = reinterpret_cast<ListedProcess*>(scan->processes.data());
  for (unsigned r = 0; r < workers; ++r) {
    const size_t first = count * r / workers;
    const size_t last = count * (r + 1) / workers;
    GrowBlock* records = r == 0 ? &scan->list : &scan->workerRecords[r];
    GrowBlock* names = r == 0 ? &scan->names : &scan->workerNames[r];
    if (r != 0) {
      records->Truncate(0);
      names->Truncate(0);
    }
    if (!records->Reserve(records->used() + recordBytes * (last - first)) ||
        !names->Reserve(names->used() + kNameBytesPerProcess * (last - first))) {
      return false;
    }
    ranges[r] = {s, r, ids + first, last - first, 0, records, names, NO_ERROR};
  }
  return true;
}

// Reads the ids in ranges of about equal size, on the calling thread and
// on workers, each range into blocks of its own: the first range into the
// scan's, the others into the workers'.
APIRET ScanIds(ScanContext* scan, ScanShared* s, size_t count) {
  const unsigned workers = ChooseWorkers(s->proc, count, s->threadRecords);
  ScanRange ranges[kMaxScanWorkers];
  if (!PlaceRanges(scan, s, count, workers, ranges)) return ERROR_NOT_ENOUGH_MEMORY;
  s->ranges = ranges;
  s->rangeCount = workers;
  s->rangesLeft = workers;
  s->sharing.store(workers > 1, std::memory_order_relaxed);
  pthread_t threads[kMaxScanWorkers];
  const unsigned running = workers > 1 ? StartWorkers(s, workers - 1, threads) : 0;
  if (running == 0) s->sharing.store(false, std::memory_order_relaxed);
  ReadWhatIsLeft(s);
  for (unsigned t = 0; t < running; ++t) pthread_join(threads[t], nullptr);
  scan->threadsUsed = 1 + running;
  return JoinRanges(scan, ranges, workers);
}

// ------------------------------------------------------------ the list
// The calling process, read now: no worker of this call is among its threads.
// Field 20 counts threads on their way out too (workers of an earlier call),
// so a count above one is taken again from its task/.
APIRET ReadSelf(ScanContext* scan, ScanShared* s) {
  s->haveSelf = false;
  bool found = false;
  ReadResult result = ReadSelfLink(s->proc, &s->self, &found);
  if (!Done(result) || !found) return Done(result) ? NO_ERROR : result.rc;
  scan->selfRecords.Truncate(0);
  scan->selfNames.Truncate(0);
  ProcessRead read = {};
  read.pid = s->self;
  read.threadRecords = s->threadRecords;
  const ScanOutput out = {&scan->selfRecords, &scan->selfNames};
  result = BeginProcess(s->proc, out, &read, &s->selfListed);
  if (Done(result) && read.otherThreads != 0) {
    result = ReadThreadPlaces(s->proc, s->self, read.task.get(),
                              reinterpret_cast<QSTREC*>(scan->selfRecords.data() + read.threadsAt),
                              read.otherThreads);
  }
  result = FinishProcess(out, &read, result);
  QSPREC* record = reinterpret_cast<QSPREC*>(scan->selfRecords.data());
  if (Done(result) && !s->threadRecords && record->threadCount > 1) {
    result = CountOwnThreads(s->proc, s->self, &record->threadCount);
  }
  if (result.outcome == ReadOutcome::kFailed) return result.rc;
  s->haveSelf = Done(result);
  return NO_ERROR;
}

bool ByPid(const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; }

// A failure to read /proc itself: the call's answer.
APIRET ProcFailure(const ReadResult& r) {
  if (r.outcome == ReadOutcome::kFailed) return r.rc;
  return r.outcome == ReadOutcome::kRefused ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

APIRET ReadIds(int proc, GrowBlock* processes, size_t* count) {
  processes->Truncate(0);
  const ReadResult r = ForEachNumericEntry(proc, [&](ULONG pid) -> ReadResult {
    ListedProcess process = {};
    process.pid = pid;
    return processes->Append(&process, sizeof process) ? kReadDone
                                                       : Failed(ERROR_NOT_ENOUGH_MEMORY);
  });
  *count = processes->used() / sizeof(ListedProcess);
  ListedProcess* first = reinterpret_cast<ListedProcess*>(processes->data());
  if (Done(r) && !std::is_sorted(first, first + *count, ByPid)) {
    std::sort(first, first + *count, ByPid);
  }
  return Done(r) ? NO_ERROR : ProcFailure(r);
}

// A parent that is not listed (hidden by hidepid, outside this pid
// namespace, or ended while the list was read) becomes 0, as Linux itself
// reports a parent outside the namespace: every listed process is then
// reachable from the top.
void HideInvisibleParents(ScanContext* scan) {
  const ListedProcess* first = reinterpret_cast<const ListedProcess*>(scan->processes.data());
  const ListedProcess* last = first + scan->processes.used() / sizeof(ListedProcess);
  GrowBlock* list = &scan->list;
  for (size_t at = sizeof(QSPTRREC); at < list->used();) {
    QSPREC* record = reinterpret_cast<QSPREC*>(list->data() + at);
    ListedProcess parent = {};
    parent.pid = record->parentPid;
    if (record->parentPid != 0 && !std::binary_search(first, last, parent, ByPid)) {
      record->parentPid = 0;
    }
    at = NextRecordOffset(at, *record, scan->threadRecords);
  }
}

// An empty directory where no process file system is mounted is a missing
// /proc, never a system without processes.
bool IsProcessFileSystem(int proc) {
  struct statfs fs;
  return fstatfs(proc, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

}  // namespace

// ------------------------------------------------------------ shared
bool GrowBlock::Reserve(size_t needed) {
  if (needed <= capacity_) return true;
  size_t capacity = capacity_ == 0 ? first_ : capacity_;
  while (capacity < needed) capacity *= 2;
  char* data = static_cast<char*>(MemAlloc(capacity));
  if (data == nullptr) return false;
  if (used_ != 0) std::memcpy(data, data_, used_);
  MemFree(data_);
  data_ = data;
  capacity_ = capacity;
  return true;
}

bool GrowBlock::Append(const void* bytes, size_t size) {
  if (size == 0) return true;
  if (!Reserve(used_ + size)) return false;
  std::memcpy(data_ + used_, bytes, size);
  used_ += size;
  return true;
}

APIRET ScanLiveProcesses(ScanContext* scan, bool threadRecords) {
  ScanFd proc(ScanOpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.open()) return Os2MapErrno(errno);
  if (!IsProcessFileSystem(proc.get())) return ERROR_FILE_NOT_FOUND;
  ScanShared s = {};
  s.proc = proc.get();
  s.threadRecords = threadRecords;
  s.selfRecords = &scan->selfRecords;
  s.selfNames = &scan->selfNames;
  pthread_mutex_init(&s.lock, nullptr);
  pthread_cond_init(&s.changed, nullptr);
  scan->threadsUsed = 1;
  size_t count = 0;
  APIRET rc = ReadSelf(scan, &s);
  if (rc == NO_ERROR) rc = ReadIds(proc.get(), &scan->processes, &count);
  if (rc == NO_ERROR) rc = ScanIds(scan, &s, count);
  pthread_cond_destroy(&s.changed);
  pthread_mutex_destroy(&s.lock);
  if (rc == NO_ERROR) HideInvisibleParents(scan);
  return rc;
}

void Os2HookSetScanWorkers(ULONG workers) {
  gForcedWorkers = static_cast<unsigned>(std::min<ULONG>(workers, kMaxScanWorkers));
}

void Os2HookFailScanThreads(bool fail) { gWorkersFailToStart = fail; }

}  // namespace denlo::os2
