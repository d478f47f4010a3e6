// SPDX-License-Identifier: MIT
// The process status service and module names, answered from /proc.
//
// A scan builds the list in the records' final layout inside one buffer that
// grows geometrically; addresses are filled in only when the list is copied
// into the caller's buffer. Everything a scan works in is its own context
// (ScanContext). Each calling thread keeps one, with its list, between its
// calls: a scan then costs no heap traffic per process, the list kept for
// the retry after 111 is the caller's own, and threads never meet.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os2_hooks.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

constexpr ULONG kProcessRecordType = 1;
constexpr ULONG kThreadRecordType = 0x100;
constexpr unsigned long long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr size_t kStatBufferSize = 4096;   // a stat line is about 300 bytes
constexpr size_t kNameBufferSize = 4096;   // PATH_MAX
constexpr size_t kDirentBufferSize = 16384;
constexpr size_t kFirstListCapacity = 65536;
constexpr size_t kFirstPidCapacity = 1024;

// ------------------------------------------------------------ scan context
struct RecordList {
  char* data;
  size_t used;
  size_t capacity;
};

struct PidList {
  ULONG* ids;
  size_t count;
  size_t capacity;
};

// What one scan works in: the list it builds and the ids it visits. A scan
// split among worker threads gives each worker a context of its own.
struct ScanContext {
  RecordList list;
  PidList pids;
};

void ReleaseScan(ScanContext* scan) {
  MemFree(scan->list.data);
  MemFree(scan->pids.ids);
  *scan = {};
}

// One per calling thread, released when the thread ends. `kept`: its list
// answered 111 and serves the thread's very next call, and that call only.
struct CallerState {
  ScanContext scan = {};
  bool kept = false;
  ~CallerState() { ReleaseScan(&scan); }
};
thread_local CallerState tCaller;

bool Reserve(RecordList* list, size_t bytes, size_t* offset) {
  size_t needed = list->used + bytes;
  if (needed > list->capacity) {
    size_t capacity = list->capacity == 0 ? kFirstListCapacity : list->capacity;
    while (capacity < needed) capacity *= 2;
    char* data = static_cast<char*>(MemAlloc(capacity));
    if (data == nullptr) return false;
    if (list->used != 0) std::memcpy(data, list->data, list->used);
    MemFree(list->data);
    list->data = data;
    list->capacity = capacity;
  }
  *offset = list->used;
  list->used = needed;
  return true;
}

bool Append(RecordList* list, const void* record, size_t size) {
  size_t offset = 0;
  if (!Reserve(list, size, &offset)) return false;
  std::memcpy(list->data + offset, record, size);
  return true;
}

void SetThreadCount(RecordList* list, size_t processOffset, ULONG count) {
  std::memcpy(list->data + processOffset + offsetof(QSPREC, threadCount), &count, sizeof count);
}

bool BeginList(RecordList* list) {
  list->used = 0;
  QSPTRREC head = {};
  return Append(list, &head, sizeof head);
}

bool EndList(RecordList* list) {
  QSPREC end = {};
  end.recType = QS_END;
  return Append(list, &end, sizeof end);
}

bool AddPid(PidList* pids, ULONG pid) {
  if (pids->count == pids->capacity) {
    size_t capacity = pids->capacity == 0 ? kFirstPidCapacity : pids->capacity * 2;
    ULONG* ids = static_cast<ULONG*>(MemAlloc(capacity * sizeof(ULONG)));
    if (ids == nullptr) return false;
    if (pids->count != 0) std::memcpy(ids, pids->ids, pids->count * sizeof(ULONG));
    MemFree(pids->ids);
    pids->ids = ids;
    pids->capacity = capacity;
  }
  pids->ids[pids->count++] = pid;
  return true;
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

APIRET ListTestProcesses(RecordList* list) {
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
    if (!Append(list, &record, sizeof record)) return ERROR_NOT_ENOUGH_MEMORY;
    for (ULONG t = 0; t < p.threadCount; ++t) {
      QSTREC thread = {};
      thread.recType = kThreadRecordType;
      thread.tid = p.threads[t].tid;
      thread.priority = p.threads[t].priority;
      thread.state = p.threads[t].state;
      if (!Append(list, &thread, sizeof thread)) return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return NO_ERROR;
}

// ------------------------------------------------------------ /proc
// A process is left out when it ended while it was read (its entries answer
// ENOENT or ESRCH, or its stat reads empty) or when /proc hides it from us
// (hidepid=noaccess answers EPERM; EACCES likewise). Any other failure is the
// whole call's: no descriptor or memory left is never a smaller system.
constexpr APIRET kGone = 0xFFFFFFFF;  // internal; never answered
const int kGoneErrors[] = {ENOENT, ESRCH, EACCES, EPERM};

APIRET EntryFailure(int err) {
  for (int gone : kGoneErrors) {
    if (err == gone) return kGone;
  }
  return Os2MapErrno(err);
}

APIRET ScanFailure(int err) { return Os2MapErrno(err); }

// One read of a small file relative to `dir`; the text is NUL-terminated.
APIRET ReadSmallFile(int dir, const char* name, char* buffer, size_t size, size_t* length) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EntryFailure(errno);
  ssize_t n = read(fd, buffer, size - 1);
  int err = errno;
  close(fd);
  if (n < 0) return EntryFailure(err);
  if (n == 0) return kGone;
  buffer[n] = '\0';
  *length = static_cast<size_t>(n);
  return NO_ERROR;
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

// The other threads of the process in `dir`; one that ended meanwhile is
// simply not listed.
APIRET ListOtherThreads(RecordList* list, int dir, PID pid, size_t processOffset) {
  int task = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task < 0) return EntryFailure(errno);
  ULONG count = 1;
  APIRET rc = ForEachNumericEntry(task, EntryFailure, [&](ULONG tid) -> APIRET {
    if (tid == pid) return NO_ERROR;
    char name[24];
    char text[kStatBufferSize];
    size_t length = 0;
    Os2StatFields f;
    std::snprintf(name, sizeof name, "%u/stat", tid);
    APIRET read = ReadSmallFile(task, name, text, sizeof text, &length);
    if (read != NO_ERROR) return read == kGone ? NO_ERROR : read;
    if (!Os2ParseStat(text, length, &f)) return NO_ERROR;
    QSTREC thread = ThreadRecord(tid, f);
    if (!Append(list, &thread, sizeof thread)) return ERROR_NOT_ENOUGH_MEMORY;
    ++count;
    return NO_ERROR;
  });
  close(task);
  if (rc == NO_ERROR) SetThreadCount(list, processOffset, count);
  return rc;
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

// The process in `dir` and its threads, appended at `start`.
APIRET ReadProcess(RecordList* list, int dir, PID pid, size_t start) {
  char text[kStatBufferSize];
  size_t length = 0;
  Os2StatFields f;
  APIRET rc = ReadSmallFile(dir, "stat", text, sizeof text, &length);
  if (rc != NO_ERROR) return rc;
  if (!Os2ParseStat(text, length, &f)) return kGone;
  QSPREC record = ProcessRecord(pid, f);
  // The main thread's record comes from the process's own stat line (its
  // times are those of the whole process); task/ is read only for others.
  QSTREC main = ThreadRecord(pid, f);
  if (!Append(list, &record, sizeof record) || !Append(list, &main, sizeof main)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (StatThreadCount(text, length) != 1) {
    rc = ListOtherThreads(list, dir, pid, start);
    if (rc != NO_ERROR) return rc;
  }
  // Still there after its threads were read: all of it was read alive.
  return faccessat(dir, "stat", F_OK, 0) == 0 ? NO_ERROR : EntryFailure(errno);
}

// Appends the process and its threads; nothing when it is gone (kGone).
APIRET ListProcess(RecordList* list, int proc, PID pid) {
  char name[16];
  std::snprintf(name, sizeof name, "%u", pid);
  int dir = openat(proc, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return EntryFailure(errno);
  size_t start = list->used;
  APIRET rc = ReadProcess(list, dir, pid, start);
  close(dir);
  if (rc != NO_ERROR) list->used = start;
  return rc;
}

// A parent that is not listed (hidden by hidepid, outside this pid
// namespace, or ended while the list was read) becomes 0, as Linux itself
// reports a parent outside the namespace: every listed process is then
// reachable from the top. `listed` holds the listed ids in ascending order.
void HideInvisibleParents(RecordList* list, const PidList& listed) {
  const ULONG* first = listed.ids;
  const ULONG* last = listed.ids + listed.count;
  for (size_t at = sizeof(QSPTRREC); at < list->used;) {
    QSPREC* record = reinterpret_cast<QSPREC*>(list->data + at);
    if (record->parentPid != 0 && !std::binary_search(first, last, record->parentPid)) {
      record->parentPid = 0;
    }
    at += sizeof(QSPREC) + sizeof(QSTREC) * record->threadCount;
  }
}

APIRET ListLiveProcesses(ScanContext* scan) {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return Os2MapErrno(errno);
  PidList& pids = scan->pids;
  pids.count = 0;
  APIRET rc = ForEachNumericEntry(proc, ScanFailure, [&](ULONG pid) -> APIRET {
    return AddPid(&pids, pid) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
  });
  if (rc == NO_ERROR && !std::is_sorted(pids.ids, pids.ids + pids.count)) {
    std::sort(pids.ids, pids.ids + pids.count);
  }
  // The listed ids take the place of the ids read, in order.
  size_t listed = 0;
  for (size_t i = 0; rc == NO_ERROR && i < pids.count; ++i) {
    rc = ListProcess(&scan->list, proc, pids.ids[i]);
    if (rc == NO_ERROR) pids.ids[listed++] = pids.ids[i];
    if (rc == kGone) rc = NO_ERROR;
  }
  close(proc);
  pids.count = listed;
  if (rc == NO_ERROR) HideInvisibleParents(&scan->list, pids);
  return rc;
}

APIRET ReadList(ScanContext* scan) {
  if (!BeginList(&scan->list)) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = gTest.processes != nullptr ? ListTestProcesses(&scan->list) : ListLiveProcesses(scan);
  if (rc == NO_ERROR && !EndList(&scan->list)) rc = ERROR_NOT_ENOUGH_MEMORY;
  return rc;
}

// Copies the list to `buffer` and turns the thread-record places into
// addresses within it.
void CopyList(const RecordList& list, void* buffer) {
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
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(QSPREC) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!reuse) {
    APIRET rc = ReadList(&caller.scan);
    if (rc != NO_ERROR) return rc;
  }
  if (caller.scan.list.used > size) {
    caller.kept = true;
    return ERROR_BUFFER_OVERFLOW;
  }
  CopyList(caller.scan.list, buffer);
  return NO_ERROR;
}

// ------------------------------------------------------------ module names
APIRET PutName(const char* text, size_t length, ULONG size, PCHAR name) {
  if (length + 1 > size) return ERROR_BAD_LENGTH;
  std::memcpy(name, text, length);
  name[length] = '\0';
  return NO_ERROR;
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

// Without the rights to read the link: argv[0] when absolute, else the
// short name. Zombies and kernel threads have no module name.
APIRET NameWithoutLink(PID pid, ULONG size, PCHAR name) {
  char path[24];
  std::snprintf(path, sizeof path, "/proc/%u", pid);
  int dir = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ERROR_INVALID_HANDLE;
  char stat[kStatBufferSize];
  char cmdline[kNameBufferSize];
  size_t statLength = 0;
  size_t cmdLength = 0;
  Os2StatFields f;
  bool alive = ReadSmallFile(dir, "stat", stat, sizeof stat, &statLength) == NO_ERROR &&
               Os2ParseStat(stat, statLength, &f) && f.state != 'Z' && f.state != 'X' &&
               (f.flags & kKernelThreadFlag) == 0;
  bool haveCmdline =
      alive && ReadSmallFile(dir, "cmdline", cmdline, sizeof cmdline, &cmdLength) == NO_ERROR;
  close(dir);
  if (!alive) return ERROR_INVALID_HANDLE;
  // argv[0] counts only when it ends within what was read.
  size_t argv0 = haveCmdline ? std::strlen(cmdline) : 0;
  if (argv0 != 0 && cmdline[0] == '/' && (argv0 < cmdLength || cmdLength + 1 < sizeof cmdline)) {
    return PutName(cmdline, argv0, size, name);
  }
  const char* shortName = nullptr;
  size_t shortLength = 0;
  if (!StatShortName(stat, statLength, &shortName, &shortLength)) return ERROR_INVALID_HANDLE;
  return PutName(shortName, shortLength, size, name);
}

APIRET LiveModuleName(PID pid, ULONG size, PCHAR name) {
  char path[32];
  char target[kNameBufferSize];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  ssize_t n = readlink(path, target, sizeof target);
  if (n >= 0) {
    if (static_cast<size_t>(n) == sizeof target) return ERROR_BAD_LENGTH;
    return PutName(target, static_cast<size_t>(n), size, name);
  }
  // A zombie, a kernel thread and an ended process have no link to read.
  if (errno == ENOENT || errno == ESRCH) return ERROR_INVALID_HANDLE;
  if (errno == EACCES || errno == EPERM) return NameWithoutLink(pid, size, name);
  return Os2MapErrno(errno);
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
  return LiveModuleName(module, length, name);
}

void Os2HookSetProcesses(const Os2HookProcess* processes, ULONG count) {
  gTest = {processes, processes != nullptr ? count : 0};
}

}  // namespace denlo::os2
