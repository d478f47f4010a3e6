// SPDX-License-Identifier: MIT
// Reading the processes of /proc, with their module names, for the status
// service: on the calling thread, or split among worker threads when the
// system is large enough for them to pay.
//
// Per process a scan opens PID/stat, reads it and reads the exe link; a
// process of several threads also has its task/ read, and its stat answers
// once more at the end, so that all of it was read while it was alive. A
// worker thread takes a descriptor table of its own: with one shared table,
// every open and close of the workers waits for the table's lock.
#include <dirent.h>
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

#include "os2_hooks.h"
#include "os2_internal.h"
#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

constexpr unsigned long long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr unsigned long long kExitingFlag = 0x00000004;       // PF_EXITING
constexpr long kProcSuperMagic = 0x9FA0;                   // statfs(2): PROC_SUPER_MAGIC
constexpr size_t kStatBufferSize = 4096;   // a stat line is about 300 bytes
constexpr size_t kNameBufferSize = 4096;   // PATH_MAX
constexpr size_t kDirentBufferSize = 16384;
constexpr size_t kPathSize = 40;           // "/proc/" + 10 digits + "/cmdline"
constexpr size_t kFirstRecordCapacity = 65536;
constexpr size_t kFirstProcessCapacity = 1024 * sizeof(ListedProcess);
constexpr size_t kFirstNameCapacity = 16384;
// What a range is given before it is read: a process and two threads, and
// a name of 48 bytes, each; most need less, and a range that needs more grows.
constexpr size_t kRecordBytesPerProcess = sizeof(QSPREC) + 2 * sizeof(QSTREC);
constexpr size_t kNameBytesPerProcess = 48;

// Measured on 15 cores, each process costing some 13 microseconds of system
// calls: a worker pays from a few dozen processes on (200 processes: 2.6 ms
// alone, 1.1 ms with 6 workers), and each core helps up to the last one
// (10,000 processes: 178 ms alone, 33 ms with 12 workers, 30 ms with 15;
// 3,200: 57 ms, 12 ms, 11 ms), so every core available gets one, up to 16.
constexpr size_t kProcessesPerWorker = 32;
constexpr unsigned kUsefulWorkers = kMaxScanWorkers;
constexpr size_t kWorkerStackSize = 512 * 1024;
static_assert(kUsefulWorkers <= kMaxScanWorkers, "room for every worker");

// ------------------------------------------------------------ test settings
unsigned gForcedWorkers = 0;     // 0: chosen by the scan
bool gWorkersFailToStart = false;

// ------------------------------------------------------------ system calls
// ThreadSanitizer keeps one model of the descriptors for the whole process,
// so a number open in two workers' tables at once looks like a race on it to
// its interceptors. Under it, the descriptors of a scan pass them by; every
// other build takes the C library's calls, which the other sanitizers check.
#if defined(__SANITIZE_THREAD__)
#define DENLO_SCAN_PAST_INTERCEPTORS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DENLO_SCAN_PAST_INTERCEPTORS 1
#endif
#endif

#ifdef DENLO_SCAN_PAST_INTERCEPTORS
int ScanOpen(int dir, const char* path, int flags) {
  return static_cast<int>(syscall(SYS_openat, dir, path, flags));
}
ssize_t ScanRead(int fd, void* buffer, size_t size) { return syscall(SYS_read, fd, buffer, size); }
ssize_t ScanReadAt(int fd, void* buffer, size_t size, off_t offset) {
  return syscall(SYS_pread64, fd, buffer, size, offset);
}
void ScanClose(int fd) { syscall(SYS_close, fd); }
#else
int ScanOpen(int dir, const char* path, int flags) { return openat(dir, path, flags); }
ssize_t ScanRead(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }
ssize_t ScanReadAt(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset);
}
void ScanClose(int fd) { close(fd); }
#endif

// ------------------------------------------------------------ failures
// A process is left out when it ended while it was read (its entries answer
// ENOENT or ESRCH, or its stat reads empty) or when /proc hides it from us
// (hidepid=noaccess answers EPERM; EACCES likewise). Any other failure is the
// whole call's: no descriptor or memory left is never a smaller system.
constexpr APIRET kGone = 0xFFFFFFFF;       // internal; never answered
constexpr APIRET kNoRights = 0xFFFFFFFD;   // internal: the exe link may not be read
const int kGoneErrors[] = {ENOENT, ESRCH, EACCES, EPERM};

APIRET EntryFailure(int err) {
  for (int gone : kGoneErrors) {
    if (err == gone) return kGone;
  }
  return Os2MapErrno(err);
}

APIRET ScanFailure(int err) { return Os2MapErrno(err); }

// ------------------------------------------------------------ paths
// `prefix` PID `/leaf` into `out` (kPathSize bytes).
const char* PidPath(char* out, const char* prefix, PID pid, const char* leaf) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  char* p = out;
  for (; *prefix != '\0'; ++prefix) *p++ = *prefix;
  while (n > 0) *p++ = digits[--n];
  *p++ = '/';
  std::strcpy(p, leaf);
  return out;
}

// One read of an open small file; the text is NUL-terminated.
APIRET ReadOpenFile(int fd, char* buffer, size_t size, size_t* length) {
  ssize_t n = ScanRead(fd, buffer, size - 1);
  if (n < 0) return EntryFailure(errno);
  if (n == 0) return kGone;
  buffer[n] = '\0';
  *length = static_cast<size_t>(n);
  return NO_ERROR;
}

APIRET ReadSmallFile(int dir, const char* name, char* buffer, size_t size, size_t* length) {
  int fd = ScanOpen(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EntryFailure(errno);
  APIRET rc = ReadOpenFile(fd, buffer, size, length);
  ScanClose(fd);
  return rc;
}

bool ParseId(const char* name, ULONG* id) {
  unsigned long long value = 0;
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
    value = value * 10 + static_cast<unsigned>(*name - '0');
    if (value > 0xFFFFFFFFULL) return false;
  }
  *id = static_cast<ULONG>(value);
  return true;
}

// Calls `visit(id)` for every numeric entry of the directory `fd` while it
// answers 0; its first other answer is the result. A directory that cannot
// be read answers `failure(errno)`.
template <typename Visit>
APIRET ForEachNumericEntry(int fd, APIRET (*failure)(int), Visit visit) {
  alignas(8) char buffer[kDirentBufferSize];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0) return failure(errno);
    if (n == 0) return NO_ERROR;
    for (ssize_t at = 0; at < n;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      ULONG id = 0;
      if (!ParseId(entry->d_name, &id)) continue;
      APIRET rc = visit(id);
      if (rc != NO_ERROR) return rc;
    }
  }
}

// ------------------------------------------------------------ records
bool GrowBlockTo(GrowBlock* block, size_t needed, size_t first) {
  if (needed <= block->capacity) return true;
  size_t capacity = block->capacity == 0 ? first : block->capacity;
  while (capacity < needed) capacity *= 2;
  char* data = static_cast<char*>(MemAlloc(capacity));
  if (data == nullptr) return false;
  if (block->used != 0) std::memcpy(data, block->data, block->used);
  MemFree(block->data);
  block->data = data;
  block->capacity = capacity;
  return true;
}

// Field 20 of a stat line (num_threads); 0 when it cannot be read.
unsigned long StatThreadCount(const char* text, size_t length) {
  const char* p = text + length;
  while (p != text && p[-1] != ')') --p;
  const char* end = text + length;
  for (int separators = 0; p != end && separators < 18; ++p) {
    if (*p == ' ') ++separators;
  }
  unsigned long count = 0;
  for (; p != end && *p >= '0' && *p <= '9' && count < 0x10000000UL; ++p) count = count * 10 + (*p - '0');
  return count;
}

QSTREC ThreadRecord(TID tid, const Os2StatFields& f) {
  QSTREC thread = {};
  thread.recType = kThreadRecordType;
  thread.tid = tid;
  thread.priority = static_cast<ULONG>(f.priority);
  thread.sysTime = static_cast<ULONG>(f.sysTime);
  thread.userTime = static_cast<ULONG>(f.userTime);
  thread.state = static_cast<UCHAR>(f.state);
  return thread;
}

QSPREC ProcessRecord(PID pid, const Os2StatFields& f) {
  QSPREC record = {};
  record.recType = kProcessRecordType;
  record.pid = pid;
  record.parentPid = static_cast<PID>(f.parentPid);
  record.type = Os2ProcessTypeOfTerminal(f.ttyNr);
  record.status = f.state == 'Z' ? kProcessStatusDying : 0;
  record.sessionId = static_cast<ULONG>(f.sessionId);
  record.moduleHandle = (f.flags & kKernelThreadFlag) != 0 ? 0 : pid;
  record.threadCount = 1;
  return record;
}

// The other threads of process `pid`; one that ended meanwhile, or is on
// its way out, is simply not listed. (A worker of an earlier call that was
// joined is such a thread of the calling process for a moment longer.)
APIRET ListOtherThreads(GrowBlock* list, int proc, PID pid, size_t processOffset) {
  char path[kPathSize];
  int task = ScanOpen(proc, PidPath(path, "", pid, "task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task < 0) return EntryFailure(errno);
  ULONG count = 1;
  APIRET rc = ForEachNumericEntry(task, EntryFailure, [&](ULONG tid) -> APIRET {
    if (tid == pid) return NO_ERROR;
    char text[kStatBufferSize];
    size_t length = 0;
    Os2StatFields f;
    APIRET read = ReadSmallFile(task, PidPath(path, "", tid, "stat"), text, sizeof text, &length);
    if (read != NO_ERROR) return read == kGone ? NO_ERROR : read;
    if (!Os2ParseStat(text, length, &f) || (f.flags & kExitingFlag) != 0) return NO_ERROR;
    QSTREC thread = ThreadRecord(tid, f);
    if (!AppendRecord(list, &thread, sizeof thread)) return ERROR_NOT_ENOUGH_MEMORY;
    ++count;
    return NO_ERROR;
  });
  ScanClose(task);
  if (rc == NO_ERROR) {
    std::memcpy(list->data + processOffset + offsetof(QSPREC, threadCount), &count, sizeof count);
  }
  return rc;
}

// ------------------------------------------------------------ module names
// The target of the exe link at `path` (under `at`) in `buffer`.
APIRET ReadExeLink(int at, const char* path, char* buffer, size_t* length) {
  ssize_t n = readlinkat(at, path, buffer, kNameBufferSize);
  if (n >= 0) {
    if (static_cast<size_t>(n) == kNameBufferSize) return ERROR_BAD_LENGTH;
    *length = static_cast<size_t>(n);
    return NO_ERROR;
  }
  // A zombie, a kernel thread and an ended process have no link to read.
  if (errno == ENOENT || errno == ESRCH) return ERROR_INVALID_HANDLE;
  if (errno == EACCES || errno == EPERM) return kNoRights;
  return Os2MapErrno(errno);
}

// The short name of a stat line: from the first '(' to the last ')'.
bool StatShortName(const char* text, size_t length, const char** start, size_t* nameLength) {
  const char* open = static_cast<const char*>(std::memchr(text, '(', length));
  const char* close = text + length;
  while (close != text && close[-1] != ')') --close;
  if (open == nullptr || close == text || close - 1 <= open) return false;
  *start = open + 1;
  *nameLength = static_cast<size_t>(close - 1 - (open + 1));
  return true;
}

struct NameText {
  const char* text;
  size_t length;
};

bool HasModule(const Os2StatFields& f) {
  return f.state != 'Z' && f.state != 'X' && (f.flags & kKernelThreadFlag) == 0;
}

// Without the rights to read the link of the process that `stat` describes:
// argv[0] (from `cmdline` under `at`, read into `buffer`) when it is an
// absolute path, else the short name.
APIRET NameWithoutLink(int at, const char* cmdline, const char* stat, size_t statLength,
                       char* buffer, NameText* name) {
  size_t cmdLength = 0;
  bool haveCmdline = ReadSmallFile(at, cmdline, buffer, kNameBufferSize, &cmdLength) == NO_ERROR;
  // argv[0] counts only when it ends within what was read.
  size_t argv0 = haveCmdline ? std::strlen(buffer) : 0;
  if (argv0 != 0 && buffer[0] == '/' && (argv0 < cmdLength || cmdLength + 1 < kNameBufferSize)) {
    *name = {buffer, argv0};
    return NO_ERROR;
  }
  if (!StatShortName(stat, statLength, &name->text, &name->length)) return ERROR_INVALID_HANDLE;
  return NO_ERROR;
}

// The name of process `pid` under `proc`, whose stat line was just read:
// what DosQueryModuleName would answer for it now.
APIRET NameInPass(int proc, PID pid, const char* stat, size_t statLength, const Os2StatFields& f,
                  char* buffer, NameText* name) {
  if (!HasModule(f)) return ERROR_INVALID_HANDLE;
  char path[kPathSize];
  size_t length = 0;
  APIRET rc = ReadExeLink(proc, PidPath(path, "", pid, "exe"), buffer, &length);
  if (rc == NO_ERROR) *name = {buffer, length};
  if (rc != kNoRights) return rc;
  return NameWithoutLink(proc, PidPath(path, "", pid, "cmdline"), stat, statLength, buffer, name);
}

// Without the rights to read the link of `pid`, now: its stat (read into
// `stat`) and its cmdline from one directory, so of one process.
APIRET LiveNameWithoutLink(PID pid, char* stat, char* buffer, NameText* name) {
  char path[kPathSize];
  int dir = open(PidPath(path, "/proc/", pid, ""), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ERROR_INVALID_HANDLE;
  size_t statLength = 0;
  Os2StatFields f;
  bool alive = ReadSmallFile(dir, "stat", stat, kStatBufferSize, &statLength) == NO_ERROR &&
               Os2ParseStat(stat, statLength, &f) && HasModule(f);
  APIRET rc = alive ? NameWithoutLink(dir, "cmdline", stat, statLength, buffer, name)
                    : ERROR_INVALID_HANDLE;
  close(dir);
  return rc;
}

// Keeps the name with the process; a failure that is no answer of a module
// name leaves it to be read when it is asked for.
bool KeepName(APIRET rc, const NameText& name, GrowBlock* names, ListedProcess* process) {
  process->nameRc = rc == NO_ERROR || rc == ERROR_INVALID_HANDLE || rc == ERROR_BAD_LENGTH
                        ? rc
                        : kNameUnread;
  process->nameOffset = static_cast<ULONG>(names->used);
  process->nameLength = 0;
  if (rc != NO_ERROR) return true;
  process->nameLength = static_cast<ULONG>(name.length);
  return AppendBytes(names, name.text, name.length, kFirstNameCapacity);
}

// ------------------------------------------------------------ one process
// Still there: the stat it was read from answers again, so every part of it
// was read while it was alive (a stat that stays open never reaches another
// process of the same id).
APIRET StillThere(int stat) {
  char first;
  ssize_t n = ScanReadAt(stat, &first, 1, 0);
  if (n < 0) return EntryFailure(errno);
  return n == 0 ? kGone : NO_ERROR;
}

// Appends the process `process->pid` and its threads to `records` and keeps
// its name in `names`; kGone, and nothing appended, when it ended.
APIRET ReadProcess(int proc, ListedProcess* process, GrowBlock* records, GrowBlock* names) {
  const PID pid = process->pid;
  char path[kPathSize];
  int stat = ScanOpen(proc, PidPath(path, "", pid, "stat"), O_RDONLY | O_CLOEXEC);
  if (stat < 0) return EntryFailure(errno);
  char text[kStatBufferSize];
  char buffer[kNameBufferSize];
  size_t length = 0;
  Os2StatFields f;
  const size_t start = records->used;
  const size_t namesStart = names->used;
  APIRET rc = ReadOpenFile(stat, text, sizeof text, &length);
  if (rc == NO_ERROR && !Os2ParseStat(text, length, &f)) rc = kGone;
  const bool threads = rc == NO_ERROR && StatThreadCount(text, length) != 1;
  if (rc == NO_ERROR) {
    // The main thread's record comes from the process's own stat line (its
    // times are those of the whole process); task/ is read only for others.
    QSPREC record = ProcessRecord(pid, f);
    QSTREC main = ThreadRecord(pid, f);
    if (!AppendRecord(records, &record, sizeof record) || !AppendRecord(records, &main, sizeof main)) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (rc == NO_ERROR && threads) rc = ListOtherThreads(records, proc, pid, start);
  if (rc == NO_ERROR) {
    NameText name = {nullptr, 0};
    APIRET named = NameInPass(proc, pid, text, length, f, buffer, &name);
    if (!KeepName(named, name, names, process)) rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (rc == NO_ERROR && threads) rc = StillThere(stat);
  ScanClose(stat);
  if (rc != NO_ERROR) {
    records->used = start;
    names->used = namesStart;
  }
  return rc;
}

// ------------------------------------------------------------ ranges
constexpr size_t kNoRecord = ~size_t(0);

// A run of the sorted ids, read by one thread. The listed processes take
// the place of the ids read, from the start of the run.
struct ScanRange {
  int proc;
  ListedProcess* processes;
  size_t count;
  size_t listed;
  GrowBlock* records;
  GrowBlock* names;
  std::atomic<bool>* failed;  // set by the first range that fails; the others stop
  PID self;                   // the calling process
  size_t selfRecord;          // where its record lies in `records`, or kNoRecord
  pid_t worker;               // the thread that read the range, when it was a worker
  APIRET rc;
};

void ScanRangeHere(ScanRange* r) {
  size_t listed = 0;
  APIRET rc = NO_ERROR;
  for (size_t i = 0; i < r->count && !r->failed->load(std::memory_order_relaxed); ++i) {
    ListedProcess process = {r->processes[i].pid, kNameUnread, 0, 0};
    const size_t at = r->records->used;
    rc = ReadProcess(r->proc, &process, r->records, r->names);
    if (rc == kGone) {
      rc = NO_ERROR;
      continue;
    }
    if (rc != NO_ERROR) {
      r->failed->store(true, std::memory_order_relaxed);
      break;
    }
    if (process.pid == r->self) r->selfRecord = at;
    r->processes[listed++] = process;
  }
  r->listed = listed;
  r->rc = rc;
}

// A worker copies the descriptor table when it starts; the calling thread
// opens nothing until every worker has ended, so that each copy holds the
// program's descriptors and /proc only, and a worker meets the descriptor
// limit where the calling thread alone would.
void* ScanRangeOnWorker(void* range) {
  ScanRange* r = static_cast<ScanRange*>(range);
  r->worker = gettid();
  // When no table of its own can be had, the shared one serves as well.
  (void)unshare(CLONE_FILES);
  ScanRangeHere(r);
  return nullptr;
}

unsigned AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// Threads that read /proc; with 1, the calling thread reads alone. While an
// allocation is planned to fail, it does so too, so that the n-th
// allocation from now is the same one in every run.
unsigned ChooseWorkers(size_t count) {
  unsigned workers = gForcedWorkers;
  if (workers == 0) {
    if (Os2AllocationFailurePlanned()) return 1;
    size_t useful = std::max<size_t>(1, count / kProcessesPerWorker);
    workers = static_cast<unsigned>(std::min<size_t>(useful, kUsefulWorkers));
    workers = std::min(workers, AvailableCores());
  }
  workers = std::min(workers, kMaxScanWorkers);
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(workers, count)));
}

// Starts a thread for each range; false for a range whose thread could not
// be started. Workers take no signals.
void StartWorkers(ScanRange* ranges, unsigned count, pthread_t* threads, bool* started) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr) pthread_attr_setstacksize(&attr, kWorkerStackSize);
  for (unsigned i = 0; i < count; ++i) {
    started[i] = !gWorkersFailToStart &&
                 pthread_create(&threads[i], haveAttr ? &attr : nullptr, ScanRangeOnWorker,
                                &ranges[i]) == 0;
  }
  if (haveAttr) pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool IsWorker(TID tid, const ScanRange* ranges, unsigned count) {
  for (unsigned r = 0; r < count; ++r) {
    if (ranges[r].worker != 0 && TID(ranges[r].worker) == tid) return true;
  }
  return false;
}

// While they read it, the workers were threads of the calling process; it
// is listed as it is without them, as a scan on one thread lists it.
void DropWorkerThreads(const ScanRange& range, const ScanRange* ranges, unsigned count) {
  if (range.selfRecord == kNoRecord) return;
  GrowBlock* records = range.records;
  QSPREC* record = reinterpret_cast<QSPREC*>(records->data + range.selfRecord);
  QSTREC* threads = reinterpret_cast<QSTREC*>(record + 1);
  ULONG kept = 0;
  for (ULONG t = 0; t < record->threadCount; ++t) {
    if (!IsWorker(threads[t].tid, ranges, count)) threads[kept++] = threads[t];
  }
  char* end = reinterpret_cast<char*>(threads + record->threadCount);
  const size_t dropped = sizeof(QSTREC) * (record->threadCount - kept);
  std::memmove(end - dropped, end, static_cast<size_t>(records->data + records->used - end));
  records->used -= dropped;
  record->threadCount = kept;
}

// Appends the ranges from the second on to the first, in order: records,
// processes and names. The first failure in pid order is the answer.
APIRET JoinRanges(ScanContext* scan, const ScanRange* ranges, unsigned count) {
  for (unsigned r = 0; r < count; ++r) {
    if (ranges[r].rc != NO_ERROR) return ranges[r].rc;
  }
  for (unsigned r = 0; r < count; ++r) DropWorkerThreads(ranges[r], ranges, count);
  ListedProcess* all = reinterpret_cast<ListedProcess*>(scan->processes.data);
  size_t listed = ranges[0].listed;
  for (unsigned r = 1; r < count; ++r) {
    const ScanRange& range = ranges[r];
    const ULONG base = static_cast<ULONG>(scan->names.used);
    if (!AppendBytes(&scan->names, range.names->data, range.names->used, kFirstNameCapacity) ||
        !AppendRecord(&scan->list, range.records->data, range.records->used)) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (size_t i = 0; i < range.listed; ++i) {
      all[listed + i] = range.processes[i];
      all[listed + i].nameOffset += base;
    }
    listed += range.listed;
  }
  scan->processes.used = listed * sizeof(ListedProcess);
  return NO_ERROR;
}

// Reads the ids in ranges of about equal size. The first range is read into
// the scan's own blocks, the others into the workers'.
APIRET ScanIds(ScanContext* scan, WorkerBlocks* blocks, int proc, size_t count) {
  const unsigned workers = ChooseWorkers(count);
  ListedProcess* processes = reinterpret_cast<ListedProcess*>(scan->processes.data);
  std::atomic<bool> failed{false};
  const PID self = PID(getpid());
  ScanRange ranges[kMaxScanWorkers];
  for (unsigned r = 0; r < workers; ++r) {
    const size_t first = count * r / workers;
    const size_t last = count * (r + 1) / workers;
    GrowBlock* records = r == 0 ? &scan->list : &blocks->records[r];
    GrowBlock* names = r == 0 ? &scan->names : &blocks->names[r];
    if (r != 0) records->used = names->used = 0;
    // Allocated here: a worker that allocates nothing needs no heap arena
    // of its own, which a thread's first allocation sets up.
    if (!GrowBlockTo(records, records->used + kRecordBytesPerProcess * (last - first),
                     kFirstRecordCapacity) ||
        !GrowBlockTo(names, kNameBytesPerProcess * (last - first), kFirstNameCapacity)) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    ranges[r] = {proc, processes + first, last - first, 0, records, names, &failed, self,
                 kNoRecord, 0, NO_ERROR};
  }
  pthread_t threads[kMaxScanWorkers];
  bool started[kMaxScanWorkers] = {};
  if (workers > 1) StartWorkers(ranges, workers, threads, started);
  for (unsigned r = 0; r < workers; ++r) {
    if (started[r]) pthread_join(threads[r], nullptr);
  }
  // What no thread could be started for, the calling thread reads now.
  for (unsigned r = 0; r < workers; ++r) {
    if (!started[r]) ScanRangeHere(&ranges[r]);
  }
  return JoinRanges(scan, ranges, workers);
}

bool ByPid(const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; }

APIRET ReadIds(int proc, GrowBlock* processes, size_t* count) {
  processes->used = 0;
  APIRET rc = ForEachNumericEntry(proc, ScanFailure, [&](ULONG pid) -> APIRET {
    ListedProcess process = {pid, kNameUnread, 0, 0};
    return AppendBytes(processes, &process, sizeof process, kFirstProcessCapacity)
               ? NO_ERROR
               : ERROR_NOT_ENOUGH_MEMORY;
  });
  *count = processes->used / sizeof(ListedProcess);
  ListedProcess* first = reinterpret_cast<ListedProcess*>(processes->data);
  if (rc == NO_ERROR && !std::is_sorted(first, first + *count, ByPid)) {
    std::sort(first, first + *count, ByPid);
  }
  return rc;
}

// A parent that is not listed (hidden by hidepid, outside this pid
// namespace, or ended while the list was read) becomes 0, as Linux itself
// reports a parent outside the namespace: every listed process is then
// reachable from the top.
void HideInvisibleParents(ScanContext* scan) {
  const ListedProcess* first = reinterpret_cast<const ListedProcess*>(scan->processes.data);
  const ListedProcess* last = first + scan->processes.used / sizeof(ListedProcess);
  GrowBlock* list = &scan->list;
  for (size_t at = sizeof(QSPTRREC); at < list->used;) {
    QSPREC* record = reinterpret_cast<QSPREC*>(list->data + at);
    const ListedProcess parent = {record->parentPid, 0, 0, 0};
    if (record->parentPid != 0 && !std::binary_search(first, last, parent, ByPid)) {
      record->parentPid = 0;
    }
    at += sizeof(QSPREC) + sizeof(QSTREC) * record->threadCount;
  }
}

}  // namespace

// ------------------------------------------------------------ shared
bool AppendBytes(GrowBlock* block, const void* bytes, size_t size, size_t first) {
  if (size == 0) return true;
  if (!GrowBlockTo(block, block->used + size, first)) return false;
  std::memcpy(block->data + block->used, bytes, size);
  block->used += size;
  return true;
}

bool AppendRecord(GrowBlock* list, const void* record, size_t size) {
  return AppendBytes(list, record, size, kFirstRecordCapacity);
}

APIRET PutName(const char* text, size_t length, ULONG size, PCHAR name) {
  if (length + 1 > size) return ERROR_BAD_LENGTH;
  if (length != 0) std::memcpy(name, text, length);
  name[length] = '\0';
  return NO_ERROR;
}

void ReleaseScan(ScanContext* scan) {
  MemFree(scan->list.data);
  MemFree(scan->processes.data);
  MemFree(scan->names.data);
  *scan = {};
}

void ReleaseWorkerBlocks(WorkerBlocks* blocks) {
  for (unsigned i = 0; i < kMaxScanWorkers; ++i) {
    MemFree(blocks->records[i].data);
    MemFree(blocks->names[i].data);
  }
  *blocks = {};
}

// An empty directory where no process file system is mounted is a missing
// /proc, never a system without processes.
bool IsProcessFileSystem(int proc) {
  struct statfs fs;
  return fstatfs(proc, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

APIRET ScanLiveProcesses(ScanContext* scan, WorkerBlocks* workers) {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return Os2MapErrno(errno);
  if (!IsProcessFileSystem(proc)) {
    close(proc);
    return ERROR_FILE_NOT_FOUND;
  }
  size_t count = 0;
  APIRET rc = ReadIds(proc, &scan->processes, &count);
  if (rc == NO_ERROR) rc = ScanIds(scan, workers, proc, count);
  close(proc);
  if (rc == NO_ERROR) HideInvisibleParents(scan);
  return rc;
}

APIRET LiveModuleName(PID pid, ULONG size, PCHAR name) {
  char path[kPathSize];
  char target[kNameBufferSize];
  char stat[kStatBufferSize];  // the short name may be taken from it
  NameText answer = {target, 0};
  APIRET rc = ReadExeLink(AT_FDCWD, PidPath(path, "/proc/", pid, "exe"), target, &answer.length);
  if (rc == kNoRights) rc = LiveNameWithoutLink(pid, stat, target, &answer);
  if (rc != NO_ERROR) return rc;
  return PutName(answer.text, answer.length, size, name);
}

void Os2HookSetScanWorkers(ULONG workers) {
  gForcedWorkers = static_cast<unsigned>(std::min<ULONG>(workers, kMaxScanWorkers));
}

void Os2HookFailScanThreads(bool fail) { gWorkersFailToStart = fail; }

}  // namespace denlo::os2
