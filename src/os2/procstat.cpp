// SPDX-License-Identifier: MIT
// The process status service and module names, answered from /proc.
//
// The list is built once per scan in the records' final layout inside one
// buffer that grows geometrically and is kept for the life of the process,
// so a scan costs no heap traffic per process. Addresses are filled in only
// when the list is copied into the caller's buffer.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os2_internal.h"
#include "os2test.h"

namespace denlo::os2 {

namespace {

constexpr ULONG kProcessRecordType = 1;
constexpr ULONG kThreadRecordType = 0x100;
constexpr unsigned long long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr unsigned kVirtualConsoleMajor = 4;
constexpr unsigned kLastVirtualConsole = 63;
constexpr size_t kStatBufferSize = 4096;   // a stat line is about 300 bytes
constexpr size_t kNameBufferSize = 4096;   // PATH_MAX
constexpr size_t kDirentBufferSize = 16384;
constexpr size_t kFirstListCapacity = 65536;

// ------------------------------------------------------------ the record list
struct RecordList {
  char* data;
  size_t used;
  size_t capacity;
  bool kept;  // the list answered 111 and is kept for the very next call
};
RecordList gList = {nullptr, 0, 0, false};

bool Reserve(size_t bytes, size_t* offset) {
  size_t needed = gList.used + bytes;
  if (needed > gList.capacity) {
    size_t capacity = gList.capacity == 0 ? kFirstListCapacity : gList.capacity;
    while (capacity < needed) capacity *= 2;
    char* data = static_cast<char*>(MemAlloc(capacity));
    if (data == nullptr) return false;
    if (gList.used != 0) std::memcpy(data, gList.data, gList.used);
    MemFree(gList.data);
    gList.data = data;
    gList.capacity = capacity;
  }
  *offset = gList.used;
  gList.used = needed;
  return true;
}

bool Append(const void* record, size_t size) {
  size_t offset = 0;
  if (!Reserve(size, &offset)) return false;
  std::memcpy(gList.data + offset, record, size);
  return true;
}

void SetThreadCount(size_t processOffset, ULONG count) {
  std::memcpy(gList.data + processOffset + offsetof(QSPREC, threadCount), &count, sizeof count);
}

bool BeginList() {
  gList.used = 0;
  QSPTRREC head = {};
  return Append(&head, sizeof head);
}

bool EndList() {
  QSPREC end = {};
  end.recType = QS_END;
  return Append(&end, sizeof end);
}

// ------------------------------------------------------------ test processes
struct TestSource {
  Os2TestProcess* processes;  // copies; threads and names point into `block`
  ULONG count;
  void* block;
};
TestSource gTest = {nullptr, 0, nullptr};

const Os2TestProcess* TestProcessOfModule(HMODULE module) {
  for (ULONG i = 0; i < gTest.count; ++i) {
    if (gTest.processes[i].moduleHandle == module) return &gTest.processes[i];
  }
  return nullptr;
}

APIRET ListTestProcesses() {
  for (ULONG i = 0; i < gTest.count; ++i) {
    const Os2TestProcess& p = gTest.processes[i];
    QSPREC record = {};
    record.recType = kProcessRecordType;
    record.pid = p.pid;
    record.parentPid = p.parentPid;
    record.type = p.type;
    record.status = p.status;
    record.sessionId = p.sessionId;
    record.moduleHandle = p.moduleHandle;
    record.threadCount = p.threadCount;
    if (!Append(&record, sizeof record)) return ERROR_NOT_ENOUGH_MEMORY;
    for (ULONG t = 0; t < p.threadCount; ++t) {
      QSTREC thread = {};
      thread.recType = kThreadRecordType;
      thread.tid = p.threads[t].tid;
      thread.priority = p.threads[t].priority;
      thread.state = p.threads[t].state;
      if (!Append(&thread, sizeof thread)) return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return NO_ERROR;
}

// ------------------------------------------------------------ /proc
// One read of a small file relative to `dir`; the text is NUL-terminated.
bool ReadSmallFile(int dir, const char* name, char* buffer, size_t size, size_t* length) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buffer, size - 1);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  *length = static_cast<size_t>(n);
  return true;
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

// Calls `visit(id, context)` for every numeric entry of the directory `fd`.
template <typename Visit>
bool ForEachNumericEntry(int fd, Visit visit) {
  alignas(8) char buffer[kDirentBufferSize];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      ULONG id = 0;
      if (ParseId(entry->d_name, &id) && !visit(id)) return false;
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

ULONG ProcessType(long long ttyNr) {
  if (ttyNr == 0) return kProcessTypeDetached;
  unsigned long long tty = static_cast<unsigned long long>(ttyNr);
  unsigned major = static_cast<unsigned>((tty >> 8) & 0xFFF);
  unsigned minor = static_cast<unsigned>((tty & 0xFF) | ((tty >> 12) & 0xFFF00));
  bool console = major == kVirtualConsoleMajor && minor >= 1 && minor <= kLastVirtualConsole;
  return console ? kProcessTypeFullScreen : kProcessTypeWindowed;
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

enum class Threads { kListed, kEnded, kNoMemory };

// The other threads of the process in `dir`.
Threads ListOtherThreads(int dir, PID pid, size_t processOffset) {
  int task = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task < 0) return Threads::kEnded;
  ULONG count = 1;
  bool memory = true;
  bool listed = ForEachNumericEntry(task, [&](ULONG tid) {
    if (tid == pid) return true;
    char name[24];
    char text[kStatBufferSize];
    size_t length = 0;
    Os2StatFields f;
    std::snprintf(name, sizeof name, "%u/stat", tid);
    // A thread that ended meanwhile is simply not listed.
    if (!ReadSmallFile(task, name, text, sizeof text, &length) || !Os2ParseStat(text, length, &f)) {
      return true;
    }
    QSTREC thread = ThreadRecord(tid, f);
    memory = Append(&thread, sizeof thread);
    if (memory) ++count;
    return memory;
  });
  close(task);
  if (!memory) return Threads::kNoMemory;
  if (!listed) return Threads::kEnded;
  SetThreadCount(processOffset, count);
  return Threads::kListed;
}

QSPREC ProcessRecord(PID pid, const Os2StatFields& f) {
  QSPREC record = {};
  record.recType = kProcessRecordType;
  record.pid = pid;
  record.parentPid = static_cast<PID>(f.parentPid);
  record.type = ProcessType(f.ttyNr);
  record.status = f.state == 'Z' ? kProcessStatusDying : 0;
  record.sessionId = static_cast<ULONG>(f.sessionId);
  record.moduleHandle = (f.flags & kKernelThreadFlag) != 0 ? 0 : pid;
  record.threadCount = 1;
  return record;
}

// Appends the process and its threads, or nothing when it ended meanwhile.
APIRET ListProcess(int proc, PID pid) {
  char name[16];
  std::snprintf(name, sizeof name, "%u", pid);
  int dir = openat(proc, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return NO_ERROR;
  char text[kStatBufferSize];
  size_t length = 0;
  Os2StatFields f;
  size_t start = gList.used;
  Threads threads = Threads::kEnded;
  if (ReadSmallFile(dir, "stat", text, sizeof text, &length) && Os2ParseStat(text, length, &f)) {
    QSPREC record = ProcessRecord(pid, f);
    // The main thread's record comes from the process's own stat line (its
    // times are those of the whole process); task/ is read only for others.
    QSTREC main = ThreadRecord(pid, f);
    threads = !Append(&record, sizeof record) || !Append(&main, sizeof main)
                  ? Threads::kNoMemory
              : StatThreadCount(text, length) == 1 ? Threads::kListed
                                                   : ListOtherThreads(dir, pid, start);
    // Still there after its threads were read: all of it was read alive.
    if (threads == Threads::kListed && faccessat(dir, "stat", F_OK, 0) != 0) {
      threads = Threads::kEnded;
    }
  }
  close(dir);
  if (threads != Threads::kListed) gList.used = start;
  return threads == Threads::kNoMemory ? ERROR_NOT_ENOUGH_MEMORY : NO_ERROR;
}

struct PidList {
  ULONG* ids;
  size_t count;
  size_t capacity;
};
PidList gPids = {nullptr, 0, 0};

bool AddPid(ULONG pid) {
  if (gPids.count == gPids.capacity) {
    size_t capacity = gPids.capacity == 0 ? 1024 : gPids.capacity * 2;
    ULONG* ids = static_cast<ULONG*>(MemAlloc(capacity * sizeof(ULONG)));
    if (ids == nullptr) return false;
    if (gPids.count != 0) std::memcpy(ids, gPids.ids, gPids.count * sizeof(ULONG));
    MemFree(gPids.ids);
    gPids.ids = ids;
    gPids.capacity = capacity;
  }
  gPids.ids[gPids.count++] = pid;
  return true;
}

APIRET ListLiveProcesses() {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return Os2MapErrno(errno);
  gPids.count = 0;
  bool memory = true;
  bool listed = ForEachNumericEntry(proc, [&](ULONG pid) { return memory = AddPid(pid); });
  APIRET rc = !memory ? ERROR_NOT_ENOUGH_MEMORY : listed ? NO_ERROR : Os2MapErrno(errno);
  if (rc == NO_ERROR && !std::is_sorted(gPids.ids, gPids.ids + gPids.count)) {
    std::sort(gPids.ids, gPids.ids + gPids.count);
  }
  for (size_t i = 0; rc == NO_ERROR && i < gPids.count; ++i) rc = ListProcess(proc, gPids.ids[i]);
  close(proc);
  return rc;
}

APIRET ReadList() {
  if (!BeginList()) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = gTest.block != nullptr ? ListTestProcesses() : ListLiveProcesses();
  if (rc == NO_ERROR && !EndList()) rc = ERROR_NOT_ENOUGH_MEMORY;
  return rc;
}

// Copies the list to `buffer` and turns the thread-record places into
// addresses within it.
void CopyList(void* buffer) {
  char* base = static_cast<char*>(buffer);
  std::memcpy(base, gList.data, gList.used);
  QSPTRREC* head = reinterpret_cast<QSPTRREC*>(base);
  head->processes = reinterpret_cast<QSPREC*>(base + sizeof(QSPTRREC));
  for (QSPREC* record = head->processes; record->recType != QS_END;) {
    record->threads = reinterpret_cast<QSTREC*>(record + 1);
    record = reinterpret_cast<QSPREC*>(record->threads + record->threadCount);
  }
}

APIRET FillStatus(PVOID buffer, ULONG size) {
  if (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) % alignof(QSPREC) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!gList.kept) {
    APIRET rc = ReadList();
    if (rc != NO_ERROR) return rc;
  }
  if (gList.used > size) {
    gList.kept = true;
    return ERROR_BUFFER_OVERFLOW;
  }
  gList.kept = false;
  CopyList(buffer);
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
  bool alive = ReadSmallFile(dir, "stat", stat, sizeof stat, &statLength) &&
               Os2ParseStat(stat, statLength, &f) && f.state != 'Z' && f.state != 'X' &&
               (f.flags & kKernelThreadFlag) == 0;
  bool haveCmdline = alive && ReadSmallFile(dir, "cmdline", cmdline, sizeof cmdline, &cmdLength);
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
  if (gTest.block != nullptr) {
    const Os2TestProcess* p = TestProcessOfModule(module);
    if (p == nullptr || p->moduleName == nullptr) return ERROR_INVALID_HANDLE;
    return PutName(p->moduleName, std::strlen(p->moduleName), length, name);
  }
  return LiveModuleName(module, length, name);
}

void Os2TestSetProcesses(const Os2TestProcess* processes, ULONG count) {
  MemFree(gTest.block);
  gTest = {nullptr, 0, nullptr};
  gList.kept = false;
  if (processes == nullptr) return;
  // The copies, then all their threads, then all their names.
  size_t threadBytes = 0;
  size_t nameBytes = 1;
  for (ULONG i = 0; i < count; ++i) {
    threadBytes += sizeof(Os2TestThread) * processes[i].threadCount;
    if (processes[i].moduleName != nullptr) nameBytes += std::strlen(processes[i].moduleName) + 1;
  }
  size_t processBytes = sizeof(Os2TestProcess) * count;
  char* block = static_cast<char*>(MemAlloc(processBytes + threadBytes + nameBytes));
  if (block == nullptr) return;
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
  gTest = {copies, count, block};
}

}  // namespace denlo::os2
