// SPDX-License-Identifier: MIT
// Reading all processes of /proc for the status service: on the calling
// thread, or shared among worker threads when the system is large enough
// for them to pay.
//
// The sorted ids are cut into slices of a few processes each, several
// slices per thread. Each thread takes the next slice that nobody has taken
// yet, until none is left. A worker that finds no processor free for a
// while thus leaves the slices to the others instead of holding them up,
// and at the end no thread waits long for one whose slices cost more.
//
// A process costs a read or two. With thread records, a process of many
// threads costs one read per thread, so its reader offers those threads in
// chunks. Every thread takes chunks once the slices are gone, and the
// reader takes them too. So one process of thousands of threads is read by
// all the threads together. At the end the slices are joined in order.
//
// The calling process is read first, on the calling thread, before any
// worker exists, so that it is listed as it is without them. It is found
// through /proc/self, which gives its id as this /proc numbers it, even
// from within a pid namespace that has no /proc of its own.
//
// Each worker is started on a processor of its own, other than the calling
// thread's, and may then move to any. Left to the system, the first worker
// waited on the calling thread's processor until that thread was done
// (bench/run, row "pinned to two cores": denlo / floor_live was 1.21 with
// the pinning; the README has the later figures).
//
// Each worker thread takes a descriptor table of its own that holds only
// /proc. With one shared table, every open and close of the workers would
// wait for the table's lock. A table of its own also keeps none of the
// program's descriptors open behind the program's back.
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

// Timed within the scan on 15 cores, where each process costs some 13
// microseconds of system calls; the bench/run rows "live ... (+3,000)" and
// "(+10,000), into a file: denlo / floor_live" show the gain against one
// thread. A worker pays for itself from a few dozen processes on:
// 200 processes took 2.6 ms alone and 1.1 ms with 6 workers. Each further
// core helps, up to the last one: 10,000 processes took 178 ms alone, 33 ms
// with 12 workers and 30 ms with 15; 3,200 took 57 ms, 12 ms and 11 ms. So
// every available core gets a reading thread, up to 16, as long as each
// thread has kReadsPerWorker reads to do. A thread record costs about as
// much as a process.
constexpr size_t kReadsPerWorker = 32;
constexpr size_t kThreadsPerChunk = 32;
// Slices per thread, and the fewest processes in one slice. There are
// enough slices that waiting for the last one to end is short, and few
// enough that taking one costs next to nothing.
constexpr size_t kSlicesPerThread = 8;
constexpr size_t kFewestPerSlice = 4;
// A worker's deepest frames hold a directory block of 16 KiB or a link
// target of 4 KiB.
constexpr size_t kWorkerStackSize = 128 * 1024;
// Before it reads, each thread gets room for twice its share of the
// processes: for each, a process record (with two thread records when
// threads are read) and 64 bytes of names. A thread that reads more grows
// its blocks.
constexpr size_t kNameBytesPerProcess = 64;
constexpr size_t kSharesGiven = 2;

// ------------------------------------------------------------ test settings
using WorkerStart = void (*)();
DENLO_TEST_SETTING unsigned gForcedWorkers = 0;  // 0: chosen by the scan
DENLO_TEST_SETTING bool gWorkersFailToStart = false;
DENLO_TEST_SETTING bool gSlicesInTurn = false;
DENLO_TEST_SETTING WorkerStart gOnWorkerStart = nullptr;

// ------------------------------------------------------------ sharing
// The threads of one process, offered to every worker in chunks. It lives
// on the stack of the thread that read the process, which waits until the
// last chunk is done.
struct ThreadJob {
  PID pid;
  QSTREC* places;
  size_t count;
  size_t chunks;
  std::atomic<size_t> nextChunk;
  std::atomic<size_t> chunksLeft;
  std::atomic<ReadOutcome> outcome;  // of the first chunk that failed to read; kRead if none did
  std::atomic<APIRET> rc;
};

struct ScanSlice;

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
  // The jobs on offer, at most one per thread, guarded by `lock`. `changed`
  // is signalled when a job is offered, when a job is done, and when the
  // last slice is done.
  pthread_mutex_t lock;
  pthread_cond_t changed;
  ThreadJob* jobs[kMaxScanWorkers];
  // The slices, taken in order by whichever thread comes first.
  ListedProcess* ids;
  ScanSlice* slices;
  size_t sliceCount;
  size_t perSlice;
  unsigned readers;  // the threads planned to read, the calling thread included
  unsigned running;  // the workers that started; only the calling thread reads it
  std::atomic<size_t> nextSlice;
  std::atomic<size_t> slicesLeft;
  // The processors the workers may use, and whether they are known.
  bool haveAffinity;
  cpu_set_t affinity;
};

// One reading thread: where it keeps what it reads.
struct ScanThread {
  ScanShared* shared;
  unsigned index;
  GrowBlock* records;
  GrowBlock* names;
  size_t turn;  // where it looks for its next slice while they are taken in turn
};

// A run of the sorted ids, read by one thread into its blocks. The thread
// writes the processes it lists over the run's ids, from its start, since
// it never lists more processes than it has ids.
struct ScanSlice {
  size_t first;  // in `ids`
  size_t count;
  size_t listed;
  unsigned thread;
  size_t recordsAt, recordsEnd;
  size_t namesAt, namesEnd;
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

// Reads chunk `chunk` of `job`, unless the scan has already failed. The
// chunk is counted as done either way.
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

// Claims a chunk of any job on offer; false when none is left. Called with
// the lock held.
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

// Reads chunks of the jobs on offer until `until()` holds, and waits for new
// ones whenever there are none. Called and returns with the lock held.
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

// Offers the threads of process `pid` to every worker in chunks. This
// thread reads chunks of its own job first, then chunks of any job, until
// all of its own are done.
ReadResult ShareThreads(ScanThread* t, PID pid, QSTREC* places, size_t count) {
  ScanShared* s = t->shared;
  ThreadJob job = {pid, places, count, (count + kThreadsPerChunk - 1) / kThreadsPerChunk, {0},
                   {0}, {ReadOutcome::kRead}, {NO_ERROR}};
  job.chunksLeft.store(job.chunks, std::memory_order_relaxed);
  {
    Locked locked(s);
    s->jobs[t->index] = &job;
    pthread_cond_broadcast(&s->changed);
  }
  for (size_t chunk; (chunk = job.nextChunk.fetch_add(1, std::memory_order_relaxed)) < job.chunks;) {
    ReadChunk(s, &job, chunk);
  }
  {
    Locked locked(s);
    HelpUntil(s, [&] { return job.chunksLeft.load(std::memory_order_acquire) == 0; });
    s->jobs[t->index] = nullptr;
  }
  const ReadOutcome outcome = job.outcome.load(std::memory_order_relaxed);
  return outcome == ReadOutcome::kRead ? kReadDone
                                       : ReadResult{outcome, job.rc.load(std::memory_order_relaxed)};
}

// ------------------------------------------------------------ one slice
// The calling process as it was read before the workers started.
ReadResult CopySelf(ScanThread* t, ListedProcess* listed) {
  const ScanShared& s = *t->shared;
  const ULONG base = static_cast<ULONG>(t->names->used());
  if (!t->records->Append(s.selfRecords->data(), s.selfRecords->used()) ||
      !t->names->Append(s.selfNames->data(), s.selfNames->used())) {
    return Failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  *listed = s.selfListed;
  for (NameSpan* span : {&listed->target, &listed->argv0, &listed->shortName}) span->offset += base;
  return kReadDone;
}

ReadResult ReadOne(ScanThread* t, PID pid, ListedProcess* listed) {
  ScanShared* s = t->shared;
  if (s->haveSelf && pid == s->self) return CopySelf(t, listed);
  ProcessRead read = {};
  read.pid = pid;
  read.threadRecords = s->threadRecords;
  const ScanOutput out = {t->records, t->names};
  ReadResult result = BeginProcess(s->proc, out, &read, listed);
  if (Done(result) && read.otherThreads != 0) {
    QSTREC* places = reinterpret_cast<QSTREC*>(t->records->data() + read.threadsAt);
    if (s->sharing.load(std::memory_order_relaxed) && read.otherThreads > kThreadsPerChunk) {
      read.task.Close();  // each chunk opens task/ itself: no more descriptors than alone
      result = ShareThreads(t, pid, places, read.otherThreads);
    } else {
      result = ReadThreadPlaces(s->proc, pid, read.task.get(), places, read.otherThreads);
    }
  }
  return FinishProcess(out, &read, result);
}

void ReadSlice(ScanThread* t, ScanSlice* slice) {
  ScanShared* s = t->shared;
  ListedProcess* ids = s->ids + slice->first;
  slice->thread = t->index;
  slice->recordsAt = t->records->used();
  slice->namesAt = t->names->used();
  size_t listed = 0;
  ReadResult result = kReadDone;
  for (size_t i = 0; i < slice->count && !s->failed.load(std::memory_order_relaxed); ++i) {
    ListedProcess process = {};
    result = ReadOne(t, ids[i].pid, &process);
    if (result.outcome == ReadOutcome::kFailed) {
      s->failed.store(true, std::memory_order_relaxed);
      break;
    }
    if (Done(result)) ids[listed++] = process;
    result = kReadDone;
  }
  slice->listed = listed;
  slice->recordsEnd = t->records->used();
  slice->namesEnd = t->names->used();
  slice->rc = result.outcome == ReadOutcome::kFailed ? result.rc : NO_ERROR;
}

// The next slice nobody has taken yet; sliceCount and above when none is
// left. Taken in turn (a test's setting), thread k of n has slices k, k + n,
// ..., and the calling thread also those of the workers that did not start.
size_t TakeSlice(ScanThread* t) {
  ScanShared* s = t->shared;
  if (!gSlicesInTurn) return s->nextSlice.fetch_add(1, std::memory_order_relaxed);
  for (; t->turn < s->sliceCount; ++t->turn) {
    const unsigned owner = static_cast<unsigned>(t->turn % s->readers);
    if (owner == t->index || (t->index == 0 && owner > s->running)) return t->turn++;
  }
  return s->sliceCount;
}

// Reads the slices nobody has taken yet, then the chunks on offer until
// every slice is done. A scan of process records alone offers no chunks.
void ReadWhatIsLeft(ScanThread* t) {
  ScanShared* s = t->shared;
  for (size_t i; (i = TakeSlice(t)) < s->sliceCount;) {
    ReadSlice(t, &s->slices[i]);
    // A thread that waits, waits for a job or for the last slice, so the
    // last slice done must wake it.
    if (s->slicesLeft.fetch_sub(1, std::memory_order_acq_rel) == 1 && s->threadRecords) {
      Locked locked(s);
      pthread_cond_broadcast(&s->changed);
    }
  }
  if (!s->threadRecords) return;
  Locked locked(s);
  HelpUntil(s, [s] { return s->slicesLeft.load(std::memory_order_acquire) == 0; });
}

// Closes every descriptor in a worker's own table except /proc. The others
// are the program's, which the worker neither needs nor should keep open,
// and any that a scan on the calling thread held when the copy was taken.
// Without close_range(2) the copy stays as it is.
void KeepOnlyProc(int proc) {
#ifdef SYS_close_range
  if (proc > 0) (void)syscall(SYS_close_range, 0u, unsigned(proc - 1), 0u);
  (void)syscall(SYS_close_range, unsigned(proc + 1), ~0u, 0u);
#else
  (void)proc;
#endif
}

void* ReadOnWorker(void* thread) {
  if (gOnWorkerStart != nullptr) gOnWorkerStart();
  ScanThread* t = static_cast<ScanThread*>(thread);
  ScanShared* s = t->shared;
  // It was started on a processor of its own so that it need not wait for
  // the calling thread's. From now on it may move to any.
  if (s->haveAffinity) (void)sched_setaffinity(0, sizeof s->affinity, &s->affinity);
  // When no table of its own can be had, the shared one still works.
  if (unshare(CLONE_FILES) == 0) KeepOnlyProc(s->proc);
  ReadWhatIsLeft(t);
  return nullptr;
}

// ------------------------------------------------------------ workers
// The threads of the whole system, in every pid namespace, as /proc/loadavg
// counts them. That is the most a scan with thread records can cost.
// Returns `fallback` when the count cannot be read.
size_t SystemThreads(int proc, size_t fallback) {
  ScanFd fd(ScanOpenAt(proc, "loadavg", O_RDONLY | O_CLOEXEC));
  char text[128];
  const ssize_t n = fd.IsOpen() ? ScanReadFd(fd.get(), text, sizeof text - 1) : -1;
  if (n <= 0) return fallback;
  text[n] = '\0';
  const char* slash = std::strchr(text, '/');
  size_t threads = 0;
  for (const char* p = slash != nullptr ? slash + 1 : "x"; *p >= '0' && *p <= '9'; ++p) {
    threads = threads * 10 + static_cast<size_t>(*p - '0');
  }
  return threads != 0 ? threads : fallback;
}

// How many threads read /proc, the calling thread included; with 1 it reads
// alone. While a test plans an allocation to fail, the calling thread also
// reads alone, so that the n-th allocation from now is the same one in
// every run.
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

// The next processor after `cpu` that the workers may use, wrapping around
// the set. The calling thread's own processor is skipped unless it is the
// only one.
int NextProcessor(const cpu_set_t& allowed, int cpu, int caller) {
  for (int step = 0; step < CPU_SETSIZE; ++step) {
    cpu = (cpu + 1) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed) && (cpu != caller || CPU_COUNT(&allowed) == 1)) return cpu;
  }
  return caller;
}

// Starts the workers `workers[1]` to `workers[count]`, each on a processor
// of its own as long as there are enough, and returns how many started.
// The workers block every signal, so that signals reach the program's own
// threads only.
unsigned StartWorkers(ScanShared* s, ScanThread* workers, unsigned count, pthread_t* threads) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  const bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr) pthread_attr_setstacksize(&attr, kWorkerStackSize);
  s->haveAffinity = haveAttr && sched_getaffinity(0, sizeof s->affinity, &s->affinity) == 0;
  const int caller = s->haveAffinity ? sched_getcpu() : -1;
  int cpu = caller;
  unsigned running = 0;
  while (running < count && !gWorkersFailToStart) {
    pthread_t* thread = &threads[running];
    ScanThread* worker = &workers[1 + running];
    bool started = false;
    if (s->haveAffinity && caller >= 0) {
      cpu = NextProcessor(s->affinity, cpu, caller);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      started = pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0 &&
                pthread_create(thread, &attr, ReadOnWorker, worker) == 0;
    }
    // When it cannot have a processor of its own, for instance because one
    // was taken offline meanwhile, it may run on any.
    if (!started) {
      if (s->haveAffinity) {
        (void)pthread_attr_setaffinity_np(&attr, sizeof s->affinity, &s->affinity);
      }
      started = pthread_create(thread, haveAttr ? &attr : nullptr, ReadOnWorker, worker) == 0;
    }
    if (!started) break;
    ++running;
  }
  if (haveAttr) pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return running;
}

// ------------------------------------------------------------ the join
// Appends the slices to the scan's blocks in order: records, processes and
// names. The first failure in pid order is the answer. A calling thread
// that read alone has read its one slice into the scan's blocks already.
APIRET JoinSlices(ScanContext* scan, const ScanShared& s, const ScanThread* threads) {
  for (size_t i = 0; i < s.sliceCount; ++i) {
    if (s.slices[i].rc != NO_ERROR) return s.slices[i].rc;
  }
  ListedProcess* all = s.ids;
  size_t listed = 0;
  for (size_t i = 0; i < s.sliceCount; ++i) {
    const ScanSlice& slice = s.slices[i];
    const ScanThread& t = threads[slice.thread];
    if (t.records != &scan->list) {
      const size_t namesTo = scan->names.used();
      if (!scan->names.Append(t.names->data() + slice.namesAt, slice.namesEnd - slice.namesAt) ||
          !scan->list.Append(t.records->data() + slice.recordsAt,
                             slice.recordsEnd - slice.recordsAt)) {
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      for (size_t k = slice.first; k < slice.first + slice.listed; ++k) {
        for (NameSpan* span : {&all[k].target, &all[k].argv0, &all[k].shortName}) {
          span->offset = static_cast<ULONG>(namesTo + (span->offset - slice.namesAt));
        }
      }
    }
    // Moves the slice's processes up behind those listed before it. Each
    // slice lists no more processes than it has ids, so nothing is
    // overwritten that is still needed.
    std::memmove(all + listed, all + slice.first, slice.listed * sizeof(ListedProcess));
    listed += slice.listed;
  }
  scan->processes.Truncate(listed * sizeof(ListedProcess));
  return NO_ERROR;
}

// Cuts the ids into slices and gives every thread its blocks, sized for
// twice its share. They are allocated here, on the calling thread, because
// a thread's first allocation sets up a heap arena of its own, and a worker
// that allocates nothing needs none.
bool PlaceSlices(ScanContext* scan, ScanShared* s, size_t count, unsigned workers,
                 ScanThread* threads) {
  s->ids = reinterpret_cast<ListedProcess*>(scan->processes.data());
  s->perSlice = workers == 1 ? std::max<size_t>(count, 1)
                             : std::max(kFewestPerSlice, count / (workers * kSlicesPerThread));
  s->sliceCount = (count + s->perSlice - 1) / s->perSlice;
  scan->slices.Truncate(0);
  if (!scan->slices.Reserve(s->sliceCount * sizeof(ScanSlice))) return false;
  s->slices = reinterpret_cast<ScanSlice*>(scan->slices.data());
  for (size_t i = 0; i < s->sliceCount; ++i) {
    const size_t first = i * s->perSlice;
    s->slices[i] = {first, std::min(s->perSlice, count - first), 0, 0, 0, 0, 0, 0, NO_ERROR};
  }
  s->nextSlice.store(0, std::memory_order_relaxed);
  s->slicesLeft.store(s->sliceCount, std::memory_order_relaxed);
  const size_t recordBytes = sizeof(QSPREC) + (s->threadRecords ? 2 * sizeof(QSTREC) : 0);
  const size_t given = std::min(count, kSharesGiven * ((count + workers - 1) / workers));
  for (unsigned t = 0; t < workers; ++t) {
    GrowBlock* records = workers == 1 ? &scan->list : &scan->workerRecords[t];
    GrowBlock* names = workers == 1 ? &scan->names : &scan->workerNames[t];
    if (workers != 1) {
      records->Truncate(0);
      names->Truncate(0);
    }
    if (!records->Reserve(records->used() + recordBytes * given) ||
        !names->Reserve(names->used() + kNameBytesPerProcess * given)) {
      return false;
    }
    threads[t] = {s, t, records, names, 0};
  }
  // The scan's own blocks take every slice in the end.
  return workers == 1 || (scan->list.Reserve(scan->list.used() + recordBytes * count) &&
                          scan->names.Reserve(scan->names.used() + kNameBytesPerProcess * count));
}

// Reads the ids in slices, on the calling thread and on workers, each into
// blocks of its own. A calling thread that reads alone reads straight into
// the scan's blocks.
APIRET ScanIds(ScanContext* scan, ScanShared* s, size_t count) {
  const unsigned workers = ChooseWorkers(s->proc, count, s->threadRecords);
  ScanThread threads[kMaxScanWorkers];
  if (!PlaceSlices(scan, s, count, workers, threads)) return ERROR_NOT_ENOUGH_MEMORY;
  s->sharing.store(workers > 1, std::memory_order_relaxed);
  pthread_t ids[kMaxScanWorkers];
  s->readers = workers;
  const unsigned running = workers > 1 ? StartWorkers(s, threads, workers - 1, ids) : 0;
  s->running = running;
  if (running == 0) s->sharing.store(false, std::memory_order_relaxed);
  ReadWhatIsLeft(&threads[0]);
  for (unsigned t = 0; t < running; ++t) pthread_join(ids[t], nullptr);
  scan->threadsUsed = 1 + running;
  return JoinSlices(scan, *s, threads);
}

// ------------------------------------------------------------ the list
// Reads the calling process now, while none of this call's workers is among
// its threads. Field 20 also counts threads on their way out, such as the
// workers of an earlier call, so a count above one is taken again from its
// task/.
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

// The call's answer when /proc itself cannot be read.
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

// A parent that is not listed becomes 0: it may be hidden by hidepid, lie
// outside this pid namespace, or have ended while the list was read. Linux
// itself reports 0 for a parent outside the namespace. This way every
// listed process can be reached from the top of the tree.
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

// An empty directory where no process file system is mounted means that
// /proc is missing, not that the system has no processes.
bool IsProcessFileSystem(int proc) {
  struct statfs fs;
  return fstatfs(proc, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

}  // namespace

// ------------------------------------------------------------ shared
bool GrowBlock::Reserve(size_t needed) {
  if (needed <= bytes_.size()) return true;
  size_t capacity = bytes_.size() == 0 ? first_ : bytes_.size();
  while (capacity < needed) capacity *= 2;
  return bytes_.Grow(capacity, used_);
}

bool GrowBlock::Append(const void* bytes, size_t size) {
  if (size == 0) return true;
  if (!Reserve(used_ + size)) return false;
  std::memcpy(bytes_.get() + used_, bytes, size);
  used_ += size;
  return true;
}

APIRET ScanLiveProcesses(ScanContext* scan, bool threadRecords) {
  ScanFd proc(ScanOpenAt(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.IsOpen()) return Os2MapErrno(errno);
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

#ifdef DENLO_TEST_SEAMS
void Os2TestSetScanWorkers(ULONG workers) {
  gForcedWorkers = static_cast<unsigned>(std::min<ULONG>(workers, kMaxScanWorkers));
}

void Os2TestFailScanThreads(bool fail) { gWorkersFailToStart = fail; }

void Os2TestTakeScanSlicesInTurn(bool inTurn) { gSlicesInTurn = inTurn; }

void Os2TestOnScanWorkerStart(void (*started)()) { gOnWorkerStart = started; }
#endif

}  // namespace denlo::os2
