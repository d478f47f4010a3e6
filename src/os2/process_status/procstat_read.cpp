// SPDX-License-Identifier: MIT
// Reading one process of /proc: its stat, its module name and, when they are
// asked for, its threads.
//
// While the threads of a process are read, its stat descriptor stays open.
// The threads are read by their paths, and if the process ended meanwhile,
// its id may already belong to another process. The open descriptor still
// refers to the old process and reads nothing once it has ended. So when
// it still answers after the threads were read, they were its own.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os2_internal.h"
#include "procstat_scan.h"

namespace denlo::os2 {

namespace {

constexpr unsigned long long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr unsigned long long kExitingFlag = 0x00000004;       // PF_EXITING
constexpr size_t kLinkBufferSize = 4096;                      // PATH_MAX
constexpr size_t kCmdlineSize = 4096;
constexpr char kCutMark[] = "...";        // before the end of a target cut from the front
constexpr char kLongPathMark[] = ".../";  // before the short name of a target past PATH_MAX

// ------------------------------------------------------------ test faults
#ifdef DENLO_TEST_SEAMS
struct PlannedProcFault {
  Os2ProcFile file;
  PID pid;
  int err;
  bool replaced;                // the file reads `text` in place of its own
  char text[kStatTextSize];
};
constexpr unsigned kMaxProcFaults = 8;
PlannedProcFault gFaults[kMaxProcFaults];
unsigned gFaultCount = 0;
#endif

// ------------------------------------------------------------ system calls
// ThreadSanitizer models the descriptors of the whole process as one table.
// When two workers, each with its own table, hold the same number open at
// once, its interceptors see a race. So under ThreadSanitizer the scan makes
// its system calls directly, past the interceptors. Every other build uses
// the C library's calls, which the other sanitizers check.
#if defined(__SANITIZE_THREAD__)
#define DENLO_SCAN_PAST_INTERCEPTORS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DENLO_SCAN_PAST_INTERCEPTORS 1
#endif
#endif

#ifdef DENLO_SCAN_PAST_INTERCEPTORS
ssize_t ScanReadAt(int fd, void* buffer, size_t size, off_t offset) {
  return syscall(SYS_pread64, fd, buffer, size, offset);
}
#else
ssize_t ScanReadAt(int fd, void* buffer, size_t size, off_t offset) {
  return pread(fd, buffer, size, offset);
}
#endif

// Opens like ScanOpenAt, but fails with the fault a test planned for this
// step, if any.
int OpenFor(Os2ProcFile file, PID pid, int dir, const char* path, int flags) {
  const int fault = PlannedFault(file, pid);
  if (fault > 0) {
    errno = fault;
    return -1;
  }
  return ScanOpenAt(dir, path, flags);
}

// The text a test gave step `file` of process `pid` to read, or nullptr.
#ifdef DENLO_TEST_SEAMS
const char* PlannedText(Os2ProcFile file, PID pid) {
  for (unsigned i = 0; i < gFaultCount; ++i) {
    const PlannedProcFault& f = gFaults[i];
    if (f.pid == pid && f.file == file && f.replaced) return f.text;
  }
  return nullptr;
}
#else
constexpr const char* PlannedText(Os2ProcFile, PID) { return nullptr; }
#endif

// Reads an open small file in one call and terminates it with a NUL. An
// empty read means that the process has ended.
ReadResult ReadText(Os2ProcFile file, PID pid, int fd, char* buffer, size_t size, size_t* length) {
  const char* planned = PlannedText(file, pid);
  ssize_t n = 0;
  if (planned != nullptr) {
    n = static_cast<ssize_t>(strnlen(planned, size - 1));
    std::memcpy(buffer, planned, size_t(n));
  } else if (PlannedFault(file, pid) != kEmptyRead) {
    n = ScanReadFd(fd, buffer, size - 1);
  }
  if (n < 0) return ReadFailure(errno);
  if (n == 0) return {ReadOutcome::kEnded, NO_ERROR};
  buffer[n] = '\0';
  *length = static_cast<size_t>(n);
  return kReadDone;
}

ReadResult ReadSmallFile(Os2ProcFile file, PID pid, int dir, const char* name, char* buffer,
                         size_t size, size_t* length) {
  ScanFd fd(OpenFor(file, pid, dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return ReadFailure(errno);
  return ReadText(file, pid, fd.get(), buffer, size, length);
}

// ------------------------------------------------------------ records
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

ULONG KernelThreadCount(const Os2StatFields& f) {
  if (f.threadCount < 0) return 0;
  return f.threadCount > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<ULONG>(f.threadCount);
}

// With thread records, the count is that of the records that follow. It
// starts at 1 for the main thread's record and grows as the others are
// read. Without thread records it is the kernel's count.
QSPREC ProcessRecord(PID pid, const Os2StatFields& f, bool threadRecords) {
  QSPREC record = {};
  record.recType = kProcessRecordType;
  record.pid = pid;
  record.parentPid = static_cast<PID>(f.parentPid);
  record.type = Os2ProcessTypeOfTerminal(f.ttyNr);
  record.status = f.state == 'Z' ? kProcessStatusDying : 0;
  record.sessionId = static_cast<ULONG>(f.sessionId);
  record.moduleHandle = (f.flags & kKernelThreadFlag) != 0 ? 0 : pid;
  record.threadCount = threadRecords ? 1 : KernelThreadCount(f);
  return record;
}

// A task the kernel is releasing still reads, with state X or no thread
// left (and parent 0), for a moment after it was reaped: it has ended.
bool Released(const Os2StatFields& f) { return f.state == 'X' || f.threadCount == 0; }

// /proc/ID answers for the id of any thread, though only processes are
// listed. So a listed process whose id went to a thread of another process
// before it was read reads as that thread, which is no process's first
// (exit signal -1): the listed one has ended.
bool EndedAsProcess(const Os2StatFields& f) { return Released(f) || f.exitSignal < 0; }

bool HasModule(const Os2StatFields& f) {
  return f.state != 'Z' && !Released(f) && (f.flags & kKernelThreadFlag) == 0;
}

// ------------------------------------------------------------ names
bool KeepText(GrowBlock* names, const char* text, size_t length, NameSpan* span) {
  *span = {static_cast<ULONG>(names->used()), static_cast<ULONG>(length)};
  return names->Append(text, length);
}

// The argv[0] of a cmdline that was read. It counts only when it is an
// absolute path that ends within what was read; otherwise its length is 0.
NameText Argv0Of(const char* cmdline, size_t length) {
  const size_t argv0 = strnlen(cmdline, length);
  const bool whole = argv0 < length || length + 1 < kCmdlineSize;
  if (argv0 == 0 || cmdline[0] != '/' || !whole) return {cmdline, 0};
  return {cmdline, argv0};
}

// Reads argv[0] from `cmdline` under `dir`. It is empty when the process has
// none that is an absolute path. A zombie, or a process that cleared its
// arguments, has an empty cmdline.
ReadResult ReadArgv0(int dir, const char* cmdline, PID pid, char* buffer, NameText* argv0) {
  ScanFd fd(OpenFor(Os2ProcFile::kCmdline, pid, dir, cmdline, O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return ReadFailure(errno);
  const ssize_t n = PlannedFault(Os2ProcFile::kCmdline, pid) == kEmptyRead
                        ? 0
                        : ScanReadFd(fd.get(), buffer, kCmdlineSize - 1);
  if (n < 0) return ReadFailure(errno);
  buffer[n] = '\0';
  *argv0 = Argv0Of(buffer, static_cast<size_t>(n));
  return kReadDone;
}

// Reads the exe link of `pid` at `path` under `dir` into `buffer`. A process
// that has ended, or is a zombie, has no link and gives kEnded; without the
// rights to read it the answer is kRefused. A target longer than the kernel
// gives (ENAMETOOLONG) is read all the same, with the length
// kUnboundedLength: it names a file whose name is known only from stat.
ReadResult ReadExeLink(int dir, const char* path, PID pid, char* buffer, NameText* target) {
  const int fault = PlannedFault(Os2ProcFile::kExe, pid);
  ssize_t n = fault > 0 ? (errno = fault, -1) : readlinkat(dir, path, buffer, kLinkBufferSize);
  if (n < 0 && errno != ENAMETOOLONG) return ReadFailure(errno);
  const size_t length = static_cast<size_t>(n);
  *target = {buffer, n < 0 || length == kLinkBufferSize ? kUnboundedLength : length};
  return kReadDone;
}

bool Fits(const NameText& text, ULONG size) {
  return text.length != kUnboundedLength && text.length + 1 <= size_t(size);
}

APIRET PutText(const NameText& text, PCHAR out) {
  if (text.length != 0) std::memcpy(out, text.text, text.length);
  out[text.length] = '\0';
  return NO_ERROR;
}

// `mark` then `text`, or 24 when the two do not fit `size` bytes.
APIRET PutMarked(const char* mark, const NameText& text, ULONG size, PCHAR out) {
  const size_t markLength = std::strlen(mark);
  if (markLength + text.length + 1 > size_t(size)) return ERROR_BAD_LENGTH;
  std::memcpy(out, mark, markLength);
  return PutText(text, out + markLength);
}

bool ContinuesACharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A target too long for `size`: the mark, then as much of the target's end
// as fits. It never begins inside a UTF-8 character and always holds the
// whole file name, so the answer ends as the real path does; when the file
// name does not fit, 24.
APIRET PutTail(const NameText& target, ULONG size, PCHAR out) {
  const char* end = target.text + target.length;
  const char* name = end;
  while (name != target.text && name[-1] != '/') --name;
  const size_t room = size_t(size) - std::strlen(kCutMark) - 1;
  if (size_t(size) < std::strlen(kCutMark) + 1 || room < size_t(end - name)) return ERROR_BAD_LENGTH;
  const char* from = end - room;
  while (from != name && ContinuesACharacter(*from)) ++from;
  return PutMarked(kCutMark, {from, size_t(end - from)}, size, out);
}

// Reads what DosQueryModuleName would answer now for process `pid`, whose
// stat line `text` was just read, into `listed` and `names`.
ReadResult ReadName(int proc, PID pid, const char* text, const Os2StatFields& f, GrowBlock* names,
                    ListedProcess* listed) {
  *listed = {pid, NameKind::kNone, {0, 0}, {0, 0}, {0, 0}};
  if (!KeepText(names, text + f.nameOffset, f.nameLength, &listed->shortName)) {
    return Failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!HasModule(f)) return kReadDone;
  char path[kPathSize];
  char buffer[kLinkBufferSize];
  NameText target = {buffer, 0};
  ReadResult r = ReadExeLink(proc, PidPath(path, "", pid, "exe"), pid, buffer, &target);
  // No link to read: it became a zombie, or ended, after its stat was read.
  if (r.outcome == ReadOutcome::kEnded) return kReadDone;
  if (r.outcome == ReadOutcome::kFailed) return r;
  if (Done(r)) {
    listed->kind = NameKind::kLink;
    if (target.length == kUnboundedLength) {
      listed->target = {static_cast<ULONG>(names->used()), kUnboundedLength};
      return kReadDone;
    }
    return KeepText(names, target.text, target.length, &listed->target)
               ? kReadDone
               : Failed(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Without the rights to the link, argv[0] may stand in for it.
  listed->kind = NameKind::kNoRights;
  NameText argv0 = {buffer, 0};
  r = ReadArgv0(proc, PidPath(path, "", pid, "cmdline"), pid, buffer, &argv0);
  if (!Done(r)) return r;
  return KeepText(names, argv0.text, argv0.length, &listed->argv0)
             ? kReadDone
             : Failed(ERROR_NOT_ENOUGH_MEMORY);
}

// ------------------------------------------------------------ threads
// Appends a place for each thread of the process except the main one, in
// the order of its task/ directory, with the thread's id filled in.
ReadResult ListOtherThreads(int proc, ProcessRead* read, GrowBlock* records) {
  char path[kPathSize];
  read->task = ScanFd(OpenFor(Os2ProcFile::kTask, read->pid, proc,
                              PidPath(path, "", read->pid, "task"),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!read->task.IsOpen()) return ReadFailure(errno);
  read->threadsAt = records->used();
  return ForEachNumericEntry(read->task.get(), [&](ULONG tid) -> ReadResult {
    if (tid == read->pid) return kReadDone;
    QSTREC place = {};
    place.recType = kNoThreadRecord;
    place.tid = tid;
    if (!records->Append(&place, sizeof place)) return Failed(ERROR_NOT_ENOUGH_MEMORY);
    ++read->otherThreads;
    return kReadDone;
  });
}

// Moves the places that were read up against the main thread's record, drops
// the empty ones, and makes the process record count them.
void KeepReadThreads(GrowBlock* records, const ProcessRead& read) {
  QSTREC* places = reinterpret_cast<QSTREC*>(records->data() + read.threadsAt);
  size_t kept = 0;
  for (size_t i = 0; i < read.otherThreads; ++i) {
    if (places[i].recType == kThreadRecordType) places[kept++] = places[i];
  }
  records->Truncate(read.threadsAt + kept * sizeof(QSTREC));
  QSPREC* record = reinterpret_cast<QSPREC*>(records->data() + read.recordAt);
  record->threadCount = static_cast<ULONG>(1 + kept);
}

// Reads the record of one thread of process `pid` from its stat at `path`
// under `dir` into `place`. A thread that ended, or is on its way out,
// leaves the place empty.
ReadResult ReadThreadStat(int dir, const char* path, PID pid, QSTREC* place) {
  char text[kStatTextSize];
  size_t length = 0;
  ReadResult r = ReadSmallFile(Os2ProcFile::kThreadStat, pid, dir, path, text, sizeof text, &length);
  if (r.outcome == ReadOutcome::kEnded) return kReadDone;
  if (!Done(r)) return r;
  Os2StatFields f;
  if (Os2ParseStat(text, length, &f) && (f.flags & kExitingFlag) == 0 && !Released(f)) {
    *place = ThreadRecord(place->tid, f);
  }
  return kReadDone;
}

// The process is still there when the stat descriptor it was read from
// still answers.
ReadResult StillThere(const ProcessRead& read) {
  char first;
  const int fault = PlannedFault(Os2ProcFile::kStatAgain, read.pid);
  const ssize_t n = fault > 0    ? (errno = fault, -1)
                    : fault != 0 ? 0
                                 : ScanReadAt(read.stat.get(), &first, 1, 0);
  if (n < 0) return ReadFailure(errno);
  return n == 0 ? ReadResult{ReadOutcome::kEnded, NO_ERROR} : kReadDone;
}

}  // namespace

// ------------------------------------------------------------ shared
#ifdef DENLO_SCAN_PAST_INTERCEPTORS
int ScanOpenAt(int dir, const char* path, int flags) {
  return static_cast<int>(syscall(SYS_openat, dir, path, flags));
}
ssize_t ScanReadFd(int fd, void* buffer, size_t size) { return syscall(SYS_read, fd, buffer, size); }
int ScanCloseFd(int fd) { return CloseAnswer(syscall(SYS_close, fd)); }
#else
int ScanOpenAt(int dir, const char* path, int flags) { return openat(dir, path, flags); }
ssize_t ScanReadFd(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }
int ScanCloseFd(int fd) { return CloseAnswer(close(fd)); }
#endif

ReadResult ReadFailure(int err) {
  if (err == ENOENT || err == ESRCH) return {ReadOutcome::kEnded, NO_ERROR};
  if (err == EACCES || err == EPERM) return {ReadOutcome::kRefused, NO_ERROR};
  return Failed(Os2MapErrno(err));
}

ReadResult Failed(APIRET rc) { return {ReadOutcome::kFailed, rc}; }

#ifdef DENLO_TEST_SEAMS
int PlannedFault(Os2ProcFile file, PID pid) {
  for (unsigned i = 0; i < gFaultCount; ++i) {
    const PlannedProcFault& f = gFaults[i];
    if (f.pid == pid && f.file == file && !f.replaced) return f.err != 0 ? f.err : kEmptyRead;
  }
  return 0;
}
#endif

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

ReadResult BeginProcess(int proc, ScanOutput out, ProcessRead* read, ListedProcess* listed) {
  const PID pid = read->pid;
  read->recordAt = out.records->used();
  read->namesAt = out.names->used();
  read->threadsAt = read->recordAt;
  read->otherThreads = 0;
  // The main thread's own stat has the same fields as the process's up to
  // field 20, except the times. PID/stat sums the times over every thread,
  // which is slow for a big process: 167 us for a process of 4,000
  // threads, against 2.6 us for its main thread's own stat (timed in a
  // loop over both files; the bench/run row "one process of 4,000 threads,
  // all 15 cores, into a file: denlo / ps -e --forest -o pid,tty,args"
  // compares with a lister that reads PID/stat).
  char task[kPathSize];
  char path[kPathSize];
  PidPath(task, "", pid, "task/");
  read->stat = ScanFd(OpenFor(Os2ProcFile::kStat, pid, proc, PidPath(path, task, pid, "stat"),
                              O_RDONLY | O_CLOEXEC));
  if (!read->stat.IsOpen()) return ReadFailure(errno);
  char text[kStatTextSize];
  size_t length = 0;
  ReadResult r = ReadText(Os2ProcFile::kStat, pid, read->stat.get(), text, sizeof text, &length);
  if (!Done(r)) return r;
  Os2StatFields f;
  if (!Os2ParseStat(text, length, &f) || EndedAsProcess(f)) return {ReadOutcome::kEnded, NO_ERROR};
  // Only a process whose threads are read needs its stat open to the end.
  const bool threaded = read->threadRecords && KernelThreadCount(f) > 1;
  if (!threaded) read->stat.Close();
  const QSPREC record = ProcessRecord(pid, f, read->threadRecords);
  if (!out.records->Append(&record, sizeof record)) return Failed(ERROR_NOT_ENOUGH_MEMORY);
  if (read->threadRecords) {
    // The main thread's record comes from the stat line just read, so task/
    // is listed only for the other threads.
    const QSTREC main = ThreadRecord(pid, f);
    if (!out.records->Append(&main, sizeof main)) return Failed(ERROR_NOT_ENOUGH_MEMORY);
    if (threaded) {
      r = ListOtherThreads(proc, read, out.records);
      if (!Done(r)) return r;
    }
  }
  return ReadName(proc, pid, text, f, out.names, listed);
}

ReadResult ReadThreadPlaces(int proc, PID pid, int task, QSTREC* places, size_t count) {
  char path[kPathSize];
  ScanFd own;
  if (task < 0) {
    own = ScanFd(OpenFor(Os2ProcFile::kTask, pid, proc, PidPath(path, "", pid, "task"),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.IsOpen()) return ReadFailure(errno);
    task = own.get();
  }
  for (size_t i = 0; i < count; ++i) {
    ReadResult r = ReadThreadStat(task, PidPath(path, "", places[i].tid, "stat"), pid, &places[i]);
    if (!Done(r)) return r;
  }
  return kReadDone;
}

ReadResult FinishProcess(ScanOutput out, ProcessRead* read, ReadResult sofar) {
  read->task.Close();
  if (Done(sofar) && read->otherThreads != 0) {
    KeepReadThreads(out.records, *read);
    sofar = StillThere(*read);
  }
  read->stat.Close();
  if (!Done(sofar)) {
    out.records->Truncate(read->recordAt);
    out.names->Truncate(read->namesAt);
  }
  return sofar;
}

ReadResult CountOwnThreads(int proc, PID self, ULONG* count) {
  ProcessRead read = {};
  read.pid = self;
  GrowBlock places(1024);
  ReadResult r = ListOtherThreads(proc, &read, &places);
  read.task.Close();  // the threads are read by their paths: no more descriptors than a process
  QSTREC* threads = reinterpret_cast<QSTREC*>(places.data());
  char task[kPathSize];
  PidPath(task, "", self, "task/");
  for (size_t i = 0; i < read.otherThreads && Done(r); ++i) {
    char path[kPathSize];
    r = ReadThreadStat(proc, PidPath(path, task, threads[i].tid, "stat"), self, &threads[i]);
  }
  if (!Done(r)) return r;
  *count = 1;
  for (size_t i = 0; i < read.otherThreads; ++i) {
    if (threads[i].recType == kThreadRecordType) ++*count;
  }
  return kReadDone;
}

ReadResult ReadProcessStat(PID pid, Os2StatFields* f) {
  // The first thread's stat, as the scan reads it: the same fields without
  // the sum of every thread's times.
  char task[kPathSize];
  char path[kPathSize];
  char text[kStatTextSize];
  size_t length = 0;
  PidPath(task, "/proc/", pid, "task/");
  const ReadResult r = ReadSmallFile(Os2ProcFile::kStat, pid, AT_FDCWD,
                                     PidPath(path, task, pid, "stat"), text, sizeof text, &length);
  if (!Done(r)) return r;
  return Os2ParseStat(text, length, f) && !EndedAsProcess(*f)
             ? kReadDone
             : ReadResult{ReadOutcome::kEnded, NO_ERROR};
}

ReadResult ReadSelfLink(int proc, PID* self, bool* found) {
  char text[16];
  const ssize_t n = readlinkat(proc, "self", text, sizeof text - 1);
  *found = false;
  if (n < 0) return errno == ENOENT ? kReadDone : ReadFailure(errno);
  text[n] = '\0';
  *found = ParseId(text, self);
  return kReadDone;
}

ModuleName NameOf(const ListedProcess& p, const char* names) {
  auto text = [names](const NameSpan& span) -> NameText {
    return {names + span.offset, span.length};
  };
  return {p.kind, text(p.target), text(p.argv0), text(p.shortName)};
}

namespace {

// Whether the name is the link's target alone, which needs no other text.
bool NamedByTheLink(const ModuleName& name) {
  return name.kind == NameKind::kLink && name.target.length != kUnboundedLength;
}

}  // namespace

APIRET AnswerName(const ModuleName& name, ULONG size, PCHAR out) {
  if (name.kind == NameKind::kNone) return ERROR_INVALID_HANDLE;
  if (NamedByTheLink(name)) {
    return Fits(name.target, size) ? PutText(name.target, out) : PutTail(name.target, size, out);
  }
  if (name.kind == NameKind::kLink) return PutMarked(kLongPathMark, name.shortName, size, out);
  if (name.argv0.length != 0 && Fits(name.argv0, size)) return PutText(name.argv0, out);
  if (name.shortName.length != 0 && Fits(name.shortName, size)) return PutText(name.shortName, out);
  // Without the link, an empty short name and no argv[0] are no name at all.
  const bool none = name.kind == NameKind::kNoRights && name.argv0.length == 0 &&
                    name.shortName.length == 0;
  return none ? ERROR_INVALID_HANDLE : ERROR_BAD_LENGTH;
}

// The code of a failed live query: 6 when the process is not there to
// answer, 5 when /proc refuses it, else the failure's own code.
APIRET LiveFailure(const ReadResult& r) {
  if (r.outcome == ReadOutcome::kEnded) return ERROR_INVALID_HANDLE;
  return r.outcome == ReadOutcome::kRefused ? ERROR_ACCESS_DENIED : r.rc;
}

APIRET LiveModuleName(PID pid, ULONG size, PCHAR out) {
  char path[kPathSize];
  char target[kLinkBufferSize];
  ModuleName name = {NameKind::kLink, {target, 0}, {nullptr, 0}, {nullptr, 0}};
  ReadResult r = ReadExeLink(AT_FDCWD, PidPath(path, "/proc/", pid, "exe"), pid, target,
                             &name.target);
  if (r.outcome == ReadOutcome::kEnded || r.outcome == ReadOutcome::kFailed) return LiveFailure(r);
  if (r.outcome == ReadOutcome::kRefused) name.kind = NameKind::kNoRights;
  if (NamedByTheLink(name)) return AnswerName(name, size, out);
  // The short name (and, without the rights to the link, argv[0]) is read
  // through one open directory, so that all of it comes from one process.
  ScanFd dir(OpenFor(Os2ProcFile::kStat, pid, AT_FDCWD, PidPath(path, "/proc/", pid, ""),
                     O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.IsOpen()) return LiveFailure(ReadFailure(errno));
  char stat[kStatTextSize];
  size_t length = 0;
  Os2StatFields f;
  r = ReadSmallFile(Os2ProcFile::kStat, pid, dir.get(), "stat", stat, sizeof stat, &length);
  if (!Done(r)) return LiveFailure(r);
  if (!Os2ParseStat(stat, length, &f) || !HasModule(f)) return ERROR_INVALID_HANDLE;
  name.shortName = {stat + f.nameOffset, f.nameLength};
  char cmdline[kCmdlineSize];
  if (name.kind == NameKind::kNoRights) {
    r = ReadArgv0(dir.get(), "cmdline", pid, cmdline, &name.argv0);
    if (!Done(r)) return LiveFailure(r);
  }
  return AnswerName(name, size, out);
}

#ifdef DENLO_TEST_SEAMS
void Os2TestFailProcFile(Os2ProcFile file, PID pid, int err) {
  if (pid == 0) {
    gFaultCount = 0;
  } else if (gFaultCount < kMaxProcFaults) {
    gFaults[gFaultCount].file = file;
    gFaults[gFaultCount].pid = pid;
    gFaults[gFaultCount].err = err;
    gFaults[gFaultCount++].replaced = false;
  }
}

void Os2TestSetProcFileText(Os2ProcFile file, PID pid, const char* text) {
  if (pid == 0 || text == nullptr || gFaultCount == kMaxProcFaults) return;
  PlannedProcFault& f = gFaults[gFaultCount++];
  f.file = file;
  f.pid = pid;
  f.err = 0;
  f.replaced = true;
  std::snprintf(f.text, sizeof f.text, "%s", text);
}
#endif

}  // namespace denlo::os2
