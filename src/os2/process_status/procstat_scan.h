// SPDX-License-Identifier: MIT
// What the files of the process status service share. Only the files beside
// it include this header: it lies in no include directory, so the rest of
// the layer reaches the service through os2.h alone.
// - procstat.cpp answers DosQuerySysState and DosQueryModuleName;
// - procstat_read.cpp reads one process of /proc;
// - procstat_scan.cpp reads all of them, sharing the work among threads;
// - procstat_cpus.cpp counts the processors the process may use;
// - procstat_end.cpp reads the status clock and ends a listed process.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>

#include <cstddef>

#include "os2.h"
#include "os2_descriptor.h"
#include "os2_internal.h"
#include "os2test.h"
#include "owners.h"

namespace denlo::os2 {

// ------------------------------------------------------------ owned resources
// A block of the layer's heap that grows geometrically and is released with
// its owner. Its bytes move when it grows, so callers keep offsets into it.
class GrowBlock {
 public:
  explicit GrowBlock(size_t first = 4096) : first_(first) {}

  char* data() const { return bytes_.get(); }
  size_t used() const { return used_; }
  // Room for `needed` bytes in all; false when memory runs out.
  bool Reserve(size_t needed);
  bool Append(const void* bytes, size_t size);
  void Truncate(size_t used) { used_ = used; }

 private:
  os2::Array<char> bytes_;
  size_t used_ = 0;
  size_t first_;  // the capacity it takes when it is first given one
};

// A descriptor that the scan opened. It is closed with its owner, through
// the scan's own close call, under the layer's one rule (CloseAnswer).
int ScanCloseFd(int fd);
using ScanFd = os2::Handle<DescriptorKindOf<ScanCloseFd>>;

// ------------------------------------------------------------ read outcomes
// What reading a file of /proc came to. A process that ended, or that /proc
// refuses to show, is left out of the list; any other failure is the whole
// call's, with its code.
enum class ReadOutcome : unsigned char {
  kRead,
  kEnded,    // ENOENT, ESRCH or an empty read: it ended while it was read
  kRefused,  // EACCES, EPERM: /proc does not show it to this caller
  kFailed,   // anything else; `rc` is the call's answer
};
struct ReadResult {
  ReadOutcome outcome;
  APIRET rc;  // kFailed only
};
constexpr ReadResult kReadDone = {ReadOutcome::kRead, NO_ERROR};
ReadResult ReadFailure(int err);            // the outcome of an errno
ReadResult Failed(APIRET rc);               // kFailed with `rc`
inline bool Done(const ReadResult& r) { return r.outcome == ReadOutcome::kRead; }

// ------------------------------------------------------------ the record list
constexpr ULONG kProcessRecordType = 1;
constexpr ULONG kThreadRecordType = 0x100;
constexpr ULONG kNoThreadRecord = 0;  // a thread's place that nothing was read into

// The record following `record` in a list built by this layer: behind its
// thread records, or right behind it in a list of process records alone.
inline size_t NextRecordOffset(size_t at, const QSPREC& record, bool threadRecords) {
  return at + sizeof(QSPREC) + (threadRecords ? sizeof(QSTREC) * record.threadCount : 0);
}

// ------------------------------------------------------------ module names
// A link target longer than PATH_MAX, which fits no buffer.
constexpr ULONG kUnboundedLength = 0xFFFFFFFF;

enum class NameKind : unsigned char {
  kNone,      // no module name: a zombie, a kernel thread (answers 6)
  kLink,      // the target of the exe link
  kNoRights,  // the link may not be read: argv[0] or the short name
};

// A text within some block of names.
struct NameSpan {
  ULONG offset;
  ULONG length;  // kUnboundedLength: too long for any buffer
};

// One process of a list, in ascending pid, with what was read of its name.
struct ListedProcess {
  PID pid;
  NameKind kind;
  NameSpan target;     // kLink
  NameSpan argv0;      // kNoRights; length 0: not an absolute path
  NameSpan shortName;  // from stat
};

// A name as it was read, its texts in place.
struct NameText {
  const char* text;
  size_t length;  // kUnboundedLength: too long for any buffer
};
struct ModuleName {
  NameKind kind;
  NameText target;
  NameText argv0;
  NameText shortName;
};
ModuleName NameOf(const ListedProcess& process, const char* names);

// DosQueryModuleName's answer from what was read. A link target that fits
// `size` bytes with its terminator is the answer; one that does not is cut
// from the front, "..." and its end; one past PATH_MAX is ".../" and the
// short name. Only without the rights to the link is the answer an
// absolute argv[0] that fits, or else the short name. When nothing fits it
// is 24, and a process without a name answers 6.
[[nodiscard]] APIRET AnswerName(const ModuleName& name, ULONG size, PCHAR out);

// The module name of process `pid` read now, from /proc.
[[nodiscard]] APIRET LiveModuleName(PID pid, ULONG size, PCHAR name);

// ------------------------------------------------------------ reading one process
// A stat line is about 300 bytes. Fields 1 to 38, which are all that is
// read, take 820 at most: a name of 64 and 36 numbers of 20 digits.
constexpr size_t kStatTextSize = 1024;
constexpr size_t kPathSize = 48;        // "/proc/" + 10 digits + "/task/" + 10 + "/stat"

// Where the processes that are read go: their records in the list's
// layout, and the text of their names.
struct ScanOutput {
  GrowBlock* records;
  GrowBlock* names;
};

// One process while it is read. When its threads are read, its stat stays
// open until they all are, so that every part of it is known to come from
// the same, living process.
struct ProcessRead {
  PID pid;
  bool threadRecords;   // its thread records are read, not only counted
  ScanFd stat;
  ScanFd task;          // its task/, open while its threads are read here
  size_t recordAt;      // its record in `records`
  size_t namesAt;       // its first byte of name text
  size_t threadsAt;     // the places of its other threads, in `records`
  size_t otherThreads;  // how many places
};

// Opens and reads the stat of `read->pid` (under `proc`), appends its record
// (and, with thread records, the main thread's record and one place for
// each other thread, its id filled in) and reads its name into `*listed`.
// Whatever the outcome, the process is ended with FinishProcess.
ReadResult BeginProcess(int proc, ScanOutput out, ProcessRead* read, ListedProcess* listed);
// Reads the thread records of `count` places of process `pid`, through its
// task/ directory `task`, or one opened here when that is -1. A place whose
// thread ended, or is on its way out, stays empty (kNoThreadRecord).
ReadResult ReadThreadPlaces(int proc, PID pid, int task, QSTREC* places, size_t count);
// Closes the process and keeps it when all of it was read while it was
// alive (its places of threads that ended are dropped); otherwise takes
// back everything it appended. The outcome of the whole process.
ReadResult FinishProcess(ScanOutput out, ProcessRead* read, ReadResult sofar);

// Counts the calling process's threads that are not on their way out.
// Field 20 of its own stat may count those too.
ReadResult CountOwnThreads(int proc, PID self, ULONG* count);

// Reads the stat of process `pid` (its first thread's) now into `f`. A
// task being released counts as ended, as does a thread that `pid` now
// names.
ReadResult ReadProcessStat(PID pid, Os2StatFields* f);

// While a test's processes stand in for /proc (Os2TestSetStandIn): true,
// with `*found` telling whether `pid` is one of them and `*parent` its
// parent. False for /proc itself.
#ifdef DENLO_TEST_SEAMS
bool TestProcessParent(PID pid, PID* parent, bool* found);
#else
constexpr bool TestProcessParent(PID, PID*, bool*) { return false; }
#endif

// Reads the /proc/self link, which gives the calling process's id as `proc`
// numbers it. `*found` is false when that /proc does not show the process.
ReadResult ReadSelfLink(int proc, PID* self, bool* found);

// The scan's own open and read. Under ThreadSanitizer they bypass its
// interceptors; procstat_read.cpp says why.
int ScanOpenAt(int dir, const char* path, int flags);
ssize_t ScanReadFd(int fd, void* buffer, size_t size);

// Writes `prefix`, the digits of `pid`, "/" and `leaf` into `out`
// (kPathSize bytes), and returns `out`.
const char* PidPath(char* out, const char* prefix, PID pid, const char* leaf);

// The id a directory entry names; false for any other name.
bool ParseId(const char* name, ULONG* id);

// Calls `visit(id)` for every numeric entry of the directory `fd` as long as
// it answers kRead. Its first other answer is the result.
template <typename Visit>
ReadResult ForEachNumericEntry(int fd, Visit visit) {
  constexpr size_t kDirentBufferSize = 16384;
  alignas(8) char buffer[kDirentBufferSize];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0) return ReadFailure(errno);
    if (n == 0) return kReadDone;
    for (ssize_t at = 0; at < n;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      ULONG id = 0;
      if (!ParseId(entry->d_name, &id)) continue;
      ReadResult r = visit(id);
      if (!Done(r)) return r;
    }
  }
}

// The fault a test planned for the scan's step `file` of process `pid`: 0
// for none, kEmptyRead for a read that gives nothing, else the errno to
// fail with.
constexpr int kEmptyRead = -1;
#ifdef DENLO_TEST_SEAMS
int PlannedFault(Os2ProcFile file, PID pid);
#else
constexpr int PlannedFault(Os2ProcFile, PID) { return 0; }
#endif

// ------------------------------------------------------------ the scan
// What one scan works in: the record list in its final layout, the
// processes it lists and the text of their names. The list's addresses are
// filled in when it is copied out. Each calling thread keeps one from one
// call to the next.
constexpr unsigned kMaxScanWorkers = 16;
struct ScanContext {
  GrowBlock list{65536};       // QSPTRREC, then QSPREC and QSTREC records, then the end record
  GrowBlock processes{16384};  // ListedProcess, in ascending pid
  GrowBlock names{16384};
  bool threadRecords = true;   // false: a list of process records alone
  ULONG threadsUsed = 0;       // threads that read the last scan
  // Where the workers keep what they read. They are kept from one call to
  // the next, so that a scan costs no heap traffic once they have grown.
  // selfRecords and selfNames hold the calling process, which is read
  // before any worker starts.
  GrowBlock workerRecords[kMaxScanWorkers];
  GrowBlock workerNames[kMaxScanWorkers];
  GrowBlock slices{4096};      // the runs of ids the threads take
  GrowBlock selfRecords{1024};
  GrowBlock selfNames{1024};
};

// Appends every process of /proc (with its threads when `threadRecords`)
// to `scan->list`, which holds the pointer record already, and fills
// `scan->processes` and `scan->names`.
[[nodiscard]] APIRET ScanLiveProcesses(ScanContext* scan, bool threadRecords);

// The processors this process may use: its affinity, cut to its cgroup's
// CPU quota. At least 1.
unsigned UsableProcessors();

}  // namespace denlo::os2
