// SPDX-License-Identifier: MIT
// The OS/2 interfaces that DENLO calls, answered from Linux.
//
// Everything above this layer is written against these names, arguments,
// flags and ordinals; only the files of src/os2 know Linux. Every call returns
// an OS/2 return code (0 = success); errno is mapped in one table.
//
// Names: Dos... and Win... are OS/2's own calls, with OS/2's arguments. A
// call that this port adds and OS/2 does not have is named Os2..., so that
// none passes for one of OS/2's; the heap's MemAlloc and MemFree are the
// port's as well.
//
// Decisions of this port, where OS/2 leaves Linux no direct answer:
// - Types are ours, with the values DENLO uses. HFILE is the file descriptor,
//   except for the system level file made from the locale: the layer serves
//   that one itself, on handles from 2^31 up that no descriptor reaches.
// - A path "X:..." is an OS/2 path: drive X's root, the rest with '\' as '/'.
//   C: is the boot drive, rooted at "/". Other letters answer 15 unless a test
//   maps them (os2test.h). Any other path is native and used as it stands.
// - A path of 260 characters or more answers 206 and touches nothing.
// - A file of 4 GiB or more reports a size of 0xFFFFFFFF (saturated) at
//   FIL_STANDARD; FIL_STANDARDL gives the sizes in 64 bits.
// - A file without owner write permission is read-only: it is neither opened
//   with write access nor deleted (5), also for root.
// - Opens with write access never follow a symbolic link in the last path
//   component: such an open answers 5, so a planted link cannot redirect a
//   write to another file.
// - DosOpen never waits: a FIFO without a writer (or a reader) and a device
//   that would hold the open are opened without blocking, or refused (31);
//   once open, the handle reads and writes as it always does.
// - OPEN_SHARE_DENYWRITE is kept with flock(2): read-only opens take a shared
//   lock, opens with write access an exclusive one; a conflict answers 32.
//   An open that replaces a file takes its lock before it empties the file.
// - Process records carry 32-bit ids; see QSPREC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace denlo::os2 {

typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char* PCHAR;
typedef char* PSZ;
typedef const char* PCSZ;
typedef void* PVOID;
typedef ULONG* PULONG;

typedef ULONG APIRET;
typedef ULONG HFILE;
typedef ULONG HMODULE;
typedef ULONG PID;
typedef ULONG TID;
typedef ULONG HWND;
typedef ULONG HSWITCH;
typedef APIRET (*PFN)(void);

// Every return code that the layer or the program above it produces, named
// once here: the enumerators and kReturnCodes are both made from this list,
// so the system message file (a text for each) cannot miss a new code.
#define DENLO_OS2_RETURN_CODES(X)                                                  \
  X(NO_ERROR, 0)                                                                   \
  X(ERROR_FILE_NOT_FOUND, 2)                                                       \
  X(ERROR_PATH_NOT_FOUND, 3)                                                       \
  X(ERROR_TOO_MANY_OPEN_FILES, 4)                                                  \
  X(ERROR_ACCESS_DENIED, 5)                                                        \
  X(ERROR_INVALID_HANDLE, 6)                                                       \
  X(ERROR_NOT_ENOUGH_MEMORY, 8)                                                    \
  X(ERROR_INVALID_DATA, 13)                                                        \
  X(ERROR_INVALID_DRIVE, 15)                                                       \
  X(ERROR_NOT_SAME_DEVICE, 17)                                                     \
  X(ERROR_BAD_LENGTH, 24)                                                          \
  X(ERROR_GEN_FAILURE, 31)                                                         \
  X(ERROR_SHARING_VIOLATION, 32)                                                   \
  X(ERROR_FILE_EXISTS, 80)                                                         \
  X(ERROR_INVALID_PARAMETER, 87)                                                   \
  X(ERROR_BUFFER_OVERFLOW, 111)                                                    \
  X(ERROR_DISK_FULL, 112)                                                          \
  X(ERROR_INVALID_NAME, 123) /* also: no process status entry available */         \
  X(ERROR_MOD_NOT_FOUND, 126) /* DosQueryModuleHandle of any module but DOSCALLS */ \
  X(ERROR_INVALID_ORDINAL, 182) /* DosQueryProcAddr of an ordinal not offered */   \
  X(ERROR_ENVVAR_NOT_FOUND, 203) /* DosScanEnv */                                  \
  X(ERROR_FILENAME_EXCED_RANGE, 206)                                               \
  X(ERROR_INVALID_PROCID, 303)                                                     \
  X(ERROR_MR_MSG_TOO_LONG, 316)                                                    \
  X(ERROR_MR_MID_NOT_FOUND, 317)                                                   \
  X(ERROR_MR_UN_ACC_MSGF, 318)                                                     \
  X(PMERR_INVALID_HSWITCH, 0x1208) /* WinSwitchToProgram: Linux has no switch list */

#define DENLO_OS2_ENUMERATOR(name, value) name = value,
#define DENLO_OS2_LISTED(name, value) name,
enum : APIRET { DENLO_OS2_RETURN_CODES(DENLO_OS2_ENUMERATOR) };
inline constexpr APIRET kReturnCodes[] = {DENLO_OS2_RETURN_CODES(DENLO_OS2_LISTED)};
#undef DENLO_OS2_LISTED
#undef DENLO_OS2_ENUMERATOR

constexpr ULONG CCHMAXPATH = 260;

// ---------------------------------------------------------------- heap
// Every heap block of the program comes from MemAlloc, so that a test can
// make the n-th allocation fail (os2test.h). Blocks are C heap blocks, so
// MemFree and free() both release them; blocks of 2 MiB and more are aligned
// to huge pages and advised onto them as far as the system has them at
// hand, never so far that a page fault waits for memory to be compacted.
void* MemAlloc(size_t size);
// A block of zeroes, counted and failed as MemAlloc's are. Memory the
// kernel hands over fresh is zero already and is not written here, so a
// large block costs no page until it is used.
void* MemAllocZeroed(size_t size);
void MemFree(void* block);

// ---------------------------------------------------------------- files
enum : ULONG {
  OPEN_ACTION_FAIL_IF_EXISTS = 0x0000,
  OPEN_ACTION_OPEN_IF_EXISTS = 0x0001,
  OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002,
  OPEN_ACTION_FAIL_IF_NEW = 0x0000,
  OPEN_ACTION_CREATE_IF_NEW = 0x0010,

  OPEN_ACCESS_READONLY = 0x0000,
  OPEN_ACCESS_WRITEONLY = 0x0001,
  OPEN_ACCESS_READWRITE = 0x0002,
  OPEN_SHARE_DENYREADWRITE = 0x0010,
  OPEN_SHARE_DENYWRITE = 0x0020,
  OPEN_SHARE_DENYREAD = 0x0030,
  OPEN_SHARE_DENYNONE = 0x0040,

  FILE_EXISTED = 1,  // action taken
  FILE_CREATED = 2,
  FILE_TRUNCATED = 3,

  FILE_BEGIN = 0,
  FILE_CURRENT = 1,
  FILE_END = 2,

  FILE_NORMAL = 0x00,
  FILE_READONLY = 0x01,
  FILE_HIDDEN = 0x02,
  FILE_SYSTEM = 0x04,
  FILE_DIRECTORY = 0x10,
  FILE_ARCHIVED = 0x20,

  FIL_STANDARD = 1,
  FIL_QUERYFULLNAME = 5,
  FIL_STANDARDL = 11,

  DCPY_EXISTING = 1,

  HANDTYPE_FILE = 0,
  HANDTYPE_DEVICE = 1,
  HANDTYPE_PIPE = 2,

  // Device attribute word of DosQueryHType: the console answers both.
  DAW_STDIN = 0x0001,
  DAW_STDOUT = 0x0002,
};

// Dates and times in OS/2's packed form:
// date = (year - 1980) << 9 | month << 5 | day,
// time = hours << 11 | minutes << 5 | seconds / 2.
struct FILESTATUS3 {
  USHORT fdateCreation;  // from the change time
  USHORT ftimeCreation;
  USHORT fdateLastAccess;
  USHORT ftimeLastAccess;
  USHORT fdateLastWrite;
  USHORT ftimeLastWrite;
  ULONG cbFile;       // size, saturated at 0xFFFFFFFF
  ULONG cbFileAlloc;  // allocated size, saturated
  ULONG attrFile;     // FILE_READONLY when the owner cannot write,
                      // FILE_HIDDEN for a leading '.', FILE_DIRECTORY
};
static_assert(sizeof(FILESTATUS3) == 24, "FILESTATUS3 is the 24-byte level-1 record");

// A 64-bit number as OS/2 keeps it in records of 32-bit fields: two halves,
// so that it needs no more than 4-byte alignment.
struct QWORD {
  ULONG ulLo;
  ULONG ulHi;
};
static_assert(sizeof(QWORD) == 8, "two 32-bit halves");
constexpr ULONGLONG QwordValue(QWORD q) { return ULONGLONG(q.ulHi) << 32 | q.ulLo; }

// Information level FIL_STANDARDL: the same record with 64-bit sizes, which
// follow the times without a gap, as on OS/2.
struct FILESTATUS3L {
  USHORT fdateCreation;
  USHORT ftimeCreation;
  USHORT fdateLastAccess;
  USHORT ftimeLastAccess;
  USHORT fdateLastWrite;
  USHORT ftimeLastWrite;
  QWORD cbFile;       // never saturated
  QWORD cbFileAlloc;
  ULONG attrFile;
};
static_assert(sizeof(FILESTATUS3L) == 32, "FILESTATUS3L is the 32-byte level-11 record");
static_assert(offsetof(FILESTATUS3L, cbFile) == 12, "the sizes follow the times at once");

[[nodiscard]] APIRET DosOpen(PCSZ fileName, HFILE* file, PULONG action, ULONG size, ULONG attribute,
                             ULONG openFlags, ULONG openMode, PVOID extendedAttributes);
[[nodiscard]] APIRET DosRead(HFILE file, PVOID buffer, ULONG length, PULONG actual);
// Writes all `length` bytes. A non-blocking handle (a pipe that a parent
// handed down that way) is waited for whenever it takes nothing.
[[nodiscard]] APIRET DosWrite(HFILE file, const void* buffer, ULONG length, PULONG actual);
[[nodiscard]] APIRET DosSetFilePtr(HFILE file, LONG distance, ULONG method, PULONG newPosition);
[[nodiscard]] APIRET DosClose(HFILE file);
// HANDTYPE_DEVICE for a character or block device, HANDTYPE_PIPE for a pipe
// or socket, else HANDTYPE_FILE (a regular file). The attribute of a
// terminal is DAW_STDIN | DAW_STDOUT (a console), of every other handle 0.
[[nodiscard]] APIRET DosQueryHType(HFILE file, PULONG type, PULONG attribute);
// Writes the file's data through to its disk (fsync). A handle without
// buffers of its own (a pipe, a terminal) answers 0.
[[nodiscard]] APIRET DosResetBuffer(HFILE file);

// FIL_STANDARD fills a FILESTATUS3 and FIL_STANDARDL a FILESTATUS3L.
// FIL_QUERYFULLNAME writes the fully qualified name over `info` (`size`
// bytes): "X:\..." for an OS/2 path, and for a native one the path as it
// stands, with the current directory in front when it is relative. "." and
// ".." are left to the kernel, which resolves them through links as every
// call does.
[[nodiscard]] APIRET DosQueryPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size);
// FIL_STANDARD or FIL_STANDARDL of the open file itself, whatever file its
// name stands for now. FILE_HIDDEN is never set, since a handle has no name.
[[nodiscard]] APIRET DosQueryFileInfo(HFILE file, ULONG level, PVOID info, ULONG size);
// FIL_STANDARD only. Attributes of 0 give the owner write permission back. A
// time is written only where it differs from the file's own at 2-second
// precision. Never acts on the target of a symbolic link.
[[nodiscard]] APIRET DosSetPathInfo(PCSZ path, ULONG level, PVOID info, ULONG size, ULONG options);
// Deletes a symbolic link itself, never its target.
[[nodiscard]] APIRET DosDelete(PCSZ path);
// DCPY_EXISTING replaces an existing target, but not a read-only one (5).
[[nodiscard]] APIRET DosCopy(PCSZ source, PCSZ target, ULONG option);
// Never replaces a target: an existing one answers 80. Two paths of one
// drive letter that lie on two Linux file systems are moved by copy and
// delete; two native paths on two file systems answer 17, as two drive
// letters do.
[[nodiscard]] APIRET DosMove(PCSZ source, PCSZ target);

// Calls of this port that OS/2 lacks, for writing a file whole.
//
// Creates a new, empty regular file beside `path`, named `path` followed by
// '.' and six random letters and digits, and writes that name to `name`
// (`size` bytes; 206 when it would reach CCHMAXPATH). The file is created
// exclusively: never over an existing file, device or FIFO, never through a
// link. It is open for writing, deny-write. It takes the permission bits of
// the regular file at `path`, so a private file stays private while it is
// written; else 0666 less the umask. It takes the owner and group of that
// file too where the process may give them (root may); where it may not,
// it is the caller's, and its group and others lose the write permission
// the old file gave them. It counts as temporary until Os2MoveReplace
// renames it or DosDelete deletes it: a signal that ends the process
// meanwhile (every one whose default action ends it, SIGKILL aside)
// removes it and then ends the process as it would have (where it has its
// default action; an ignored one stays ignored). Each such signal waits
// while another one removes the file. A write past the file size limit
// fails with 31 and does not end the process (its SIGXFSZ is let pass).
// Only the latest such file is looked after this way.
[[nodiscard]] APIRET Os2CreateUniqueFile(PCSZ path, PSZ name, ULONG size, HFILE* file);
// Renames `source` over `target` in one step: whoever opens `target` finds
// the old file or the new one. An existing target (a read-only file, a link,
// a FIFO) loses its name only; it is never opened or changed. A directory
// target answers 5; two file systems answer 17 (nothing is copied).
[[nodiscard]] APIRET Os2MoveReplace(PCSZ source, PCSZ target);

// Holds, on the calling thread, every signal that would end the process
// (each one whose default action ends it; SIGKILL and SIGSTOP cannot be
// held), so that a step and the report of it cannot be cut apart. Sections
// nest; *nesting gets the depth. Held signals act when the outermost
// section ends; those still held when the process ends are dropped, and
// the process ends with its own code. An exit without a section answers 87.
// A fault of the thread's own (SIGBUS, SIGSEGV) cannot wait: held, the
// kernel ends the process by it at once. So no view is read within a
// section, where a file that shrank would end the process.
[[nodiscard]] APIRET DosEnterMustComplete(PULONG nesting);
[[nodiscard]] APIRET DosExitMustComplete(PULONG nesting);

// Calls of this port that OS/2 lacks, for reading a large file in place.
//
// A view is the first `length` bytes of the regular file open as `file`,
// mapped read-only where the system caches them, so that they are read
// without being copied (a file system that cannot map files gets a private
// copy). The view keeps the file open, with the handle's share lock, until
// Os2UnmapView: it stays when the handle is closed and when the file is
// renamed or replaced, and it shows what the file holds, later changes
// included. A mapped file that shrinks would end the process at the first
// read past its new end (SIGBUS). In a view the layer catches that: from
// then on the whole view reads as zeroes and counts as cut short. Within
// the view's last page the bytes past the file's new end read as zeroes
// without a fault; so the calls below also answer 13 when they find the
// file shorter than the view. Answers 87 for a missing
// `view` or a length of 0, 6 for a handle that is no regular file, 4 when
// eight views are made already, and 8 when there is no room for it.
[[nodiscard]] APIRET Os2MapView(HFILE file, ULONG length, const void** view);
// 0 while the view holds the file's bytes, 13 once it is cut short or the
// file is shorter than the view, 6 for an address that begins no view.
[[nodiscard]] APIRET Os2QueryView(const void* view);
// Copies `length` bytes from `offset` in the view to `target`: 0, or 13
// when they may not be the file's (the view is cut short, or they reach
// into its last page and the file is shorter now); 87 for a range past the
// view's length. Only a copy from the last page asks the file.
[[nodiscard]] APIRET Os2ReadView(const void* view, ULONG offset, PVOID target, ULONG length);
[[nodiscard]] APIRET Os2UnmapView(const void* view);

// ---------------------------------------------------------------- system
enum : ULONG { QSV_BOOT_DRIVE = 5 };
[[nodiscard]] APIRET DosQuerySysInfo(ULONG first, ULONG last, PVOID buffer, ULONG size);

// The value of environment variable `name`, its name compared without regard
// to ASCII case, first match in the environment wins. 203 when there is none.
[[nodiscard]] APIRET DosScanEnv(PCSZ name, PCSZ* value);

// Tells in the program's English what went wrong in the last call of this
// thread that met a system error ("broken pipe", "permission denied", "no
// space left on device"). The code alone may not tell, as 31 stands for
// many errors. *cause is nullptr when that failure answered a code other
// than `code`, or when the system's error has no text here. Ask right after
// the call that failed.
[[nodiscard]] APIRET Os2QueryFailureCause(APIRET code, PCSZ* cause);

// Standard handles 0 to 2 that are not open are given the null device, so
// that no file opened later takes one of their numbers and receives what is
// meant for the user. Bit (1 << handle) of *closed tells which were not open.
[[nodiscard]] APIRET Os2HoldStandardHandles(PULONG closed);

// ---------------------------------------------------------------- modules
// "DOSCALLS", in any case, is the only module; any other name answers 126.
// It offers two ordinals, 368 DosQuerySysState and 154 DosQProcStatus; any
// other answers 182 (ordinal not found).
constexpr ULONG kOrdinalDosQuerySysState = 368;
constexpr ULONG kOrdinalDosQProcStatus = 154;
[[nodiscard]] APIRET DosQueryModuleHandle(PCSZ moduleName, HMODULE* module);
[[nodiscard]] APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ procName, PFN* address);

// ---------------------------------------------------------------- process status
// The record list keeps OS/2's shape: a pointer record, then every process
// record followed by its thread records, then an end record of type 3. All
// addresses are native pointers into the caller's buffer. Ids and counts are
// 32 bits wide (Linux ids exceed 16 bits); the two fields the snapshot
// annotates keep their place behind the thread count.
constexpr ULONG QS_PROCESS = 0x0001;
constexpr ULONG QS_SEMAPHORE = 0x0002;
constexpr ULONG QS_MTE = 0x0004;
constexpr ULONG QS_SHMEMORY = 0x0010;
constexpr ULONG QS_END = 3;  // record type that ends the process records

// An entity bit of this port, not of OS/2: it asks for the process records
// alone, for a caller that needs no thread record. Nothing of the threads
// is read (no task/ directory, no thread's stat). Each process record's
// threadCount is then the kernel's count of its threads (stat field 20,
// num_threads), and no thread record follows it. The walk stays OS/2's: the
// next record lies at `threads` plus threadCount thread records. So
// `threads` is set to where that many thread records would begin if they
// ended right at the next process record. That address lies before the
// record, often before the buffer, and holds no thread record: it serves
// the walk alone and must never be read through.
constexpr ULONG kQsProcessRecordsAlone = 0x80000000;

// The "stat fields" below are those of /proc/PID/task/TID/stat. A process
// record is read from its main thread's file (TID = PID), which holds the
// same fields up to 20 as /proc/PID/stat but does not sum the times of
// every thread.
constexpr ULONG kProcessTypeFullScreen = 0;
constexpr ULONG kProcessTypeVdm = 1;
constexpr ULONG kProcessTypeWindowed = 2;
constexpr ULONG kProcessTypePm = 3;
constexpr ULONG kProcessTypeDetached = 4;
constexpr ULONG kProcessStatusDying = 0x40;

struct QSTREC {       // one per /proc/PID/task/TID
  ULONG recType;      // 0x100
  TID tid;            // the directory name
  ULONG slot;         // 0
  ULONG sleepId;      // 0
  ULONG priority;     // stat field 18
  ULONG sysTime;      // stat field 15, clock ticks
  ULONG userTime;     // stat field 14, clock ticks
  UCHAR state;        // stat field 3, the state letter
  UCHAR pad[3];
};
static_assert(sizeof(QSTREC) == 32, "thread records follow one another at 32 bytes");

struct QSPREC {       // one per /proc/PID, in ascending pid
  ULONG recType;      // 1 for a process, QS_END after the last
  ULONG reserved;
  QSTREC* threads;    // the first of threadCount thread records
  PID pid;            // the directory name
  PID parentPid;      // stat field 4; 0 when that process is not listed
  ULONG type;         // stat field 7 (tty): none 4, virtual console 0, other 2
  ULONG status;       // kProcessStatusDying for a zombie, else 0
  ULONG sessionId;    // stat field 6
  ULONG moduleHandle; // 0 for a kernel thread (stat field 9 flag 0x00200000),
                      // else the pid, so DosQueryModuleName asks the process
  ULONG threadCount;  // the number of thread records that follow; with
                      // kQsProcessRecordsAlone, stat field 20
  ULONG index;        // left to the snapshot
  QSPREC* parent;     // left to the snapshot
};
static_assert(sizeof(QSPREC) == 56, "process record layout");

struct QSPTRREC {
  void* globalRecord; // unused, 0
  QSPREC* processes;  // the first process record
};

// Fills `buffer` with the record list: every process with its threads, or,
// with kQsProcessRecordsAlone in `entityList`, the process records alone
// (the other bits select nothing).
// A buffer that is too small answers 111, and nothing is written past
// `size`. The list that was read is then kept for the same thread's very
// next call, so that a retry with a larger buffer sees the same moment
// without reading /proc again. That next call uses up the kept list
// whatever it answers, as long as it asks for the same records; so a
// caller that gives up retrying calls once without a buffer (87), and its
// next call reads /proc anew. Calls on several threads at once each read
// and keep a list of their own.
// Reading /proc: a process that ended while it was read (ENOENT, ESRCH, an
// empty stat, a stat of a task being released: state X or no thread left,
// or of a thread that is no process's first, as when its id went to a
// thread of another process, which /proc also shows under that id)
// or that /proc refuses to show (hidepid: not listed, or
// EACCES/EPERM on any of its files) is left out, and nothing half-read is
// listed. Any other failure (no descriptor or memory left, /proc not
// mounted) fails the call with its code; it never answers a smaller system.
// A parent that is not listed is given as 0. The calling process is found
// through /proc/self, so this holds also in a pid namespace that has no
// /proc of its own.
// A large system is read by the calling thread together with worker threads
// of the layer, one per processor the process may use (by its affinity and
// its cgroup's CPU quota), up to 16 in all. Each worker has a descriptor
// table of its own that holds nothing but /proc: it keeps none of the
// caller's descriptors open, except for the moment between taking its copy
// of the table and closing the rest. So the workers may get through where
// the calling thread alone would run out of descriptors, and they never
// answer a smaller list. Workers take no signals and are not listed among
// the caller's threads; nor is any thread on its way out.
[[nodiscard]] APIRET DosQuerySysState(ULONG entityList, ULONG level, PID pid, TID tid, PVOID buffer,
                                      ULONG size);
// The 16-bit predecessor: the list with thread records, with the size cut to
// its low 16 bits.
USHORT DosQProcStatus(PVOID buffer, USHORT size);
typedef APIRET (*PFN_DOSQUERYSYSSTATE)(ULONG, ULONG, PID, TID, PVOID, ULONG);
typedef USHORT (*PFN_DOSQPROCSTATUS)(PVOID, USHORT);

// Writes the target of /proc/PID/exe (the module handle is a pid). A live
// process always gets a name. A target that does not fit `length` bytes
// with the terminator is cut from the front: "..." and as much of its end
// as fits, never from inside a UTF-8 character, so that it ends with the
// real file name. A target longer than the kernel gives (ENAMETOOLONG, past
// PATH_MAX) is ".../" and the short name (stat field 2). Only when the
// link cannot be read for lack of rights is the answer argv[0], if that is
// an absolute path that fits, else the short name: a process chooses its
// own argv[0], so it never stands in for a link that could be read. A
// buffer too small for the mark and the file name (or for both fallbacks)
// answers 24. Ended processes, zombies, tasks being released and kernel
// threads answer 6, a process that /proc refuses to show 5, and any other
// failure its own code. For a process in the list that this thread's last
// status call delivered (answering 0), the name is the one read with that
// list. For any other id, and after a status call that answered anything
// else, the name is read at the time of the call.
[[nodiscard]] APIRET DosQueryModuleName(HMODULE module, ULONG length, PCHAR name);

// ---------------------------------------------------------------- ending, switching
constexpr ULONG DKP_PROCESSTREE = 0;
constexpr ULONG DKP_PROCESS = 1;
// Sends SIGTERM to exactly that process. Pid 0, and ids that kill(2) would
// read as a process group or as all processes, answer 303 and send nothing.
// A process that is gone answers 303 (ESRCH), one we may not signal 5 (EPERM).
[[nodiscard]] APIRET DosKillProcess(ULONG action, PID pid);

// Calls of this port that OS/2 lacks, for ending a process that a status
// list showed and nothing else, however its id is reused.
//
// The moment now, in the clock of the processes' start times (stat field
// 22, clock ticks since boot), rounded down as the kernel rounds a start. A
// caller takes it once it has a list: every process of the list started no
// later.
[[nodiscard]] APIRET Os2QueryStatusClock(ULONGLONG* ticks);
// Sends SIGTERM to process `pid` only while it is the process that a list
// of moment `listedBy` showed with parent `parentPid`: its parent is still
// `parentPid` (a listed 0 means the list saw none, and counts as any) and it
// started no later than `listedBy`. The process is held by a process
// descriptor (pidfd_open) before it is checked, and signalled through it
// (pidfd_send_signal), so that the check and the signal concern one
// process, whatever ids come back meanwhile. One that fails the check or
// has ended gets nothing and answers 303; 5 when it may not be signalled
// (or /proc refuses to show it); ids as DosKillProcess takes them.
// Without process descriptors (a kernel before 5.3, or a filter that refuses
// the calls: ENOSYS, EPERM, ENODEV) the same check reads the stat of the
// process's first thread right before kill(2). Only there is a window left:
// should the process end, be reaped and its id go to a new process between
// the check and the signal, a few microseconds, the new one would get the
// signal.
[[nodiscard]] APIRET Os2KillListedProcess(PID pid, PID parentPid, ULONGLONG listedBy);

HSWITCH WinQuerySwitchHandle(HWND window, PID pid);  // always the null handle
[[nodiscard]] APIRET WinSwitchToProgram(HSWITCH sw);               // PMERR_INVALID_HSWITCH (0x1208)

// ---------------------------------------------------------------- messages
// Reads any message area of the MSGSEG32 layout at `area`; every offset is
// checked against the area's own size field (at 0x2C). Names are compared
// without regard to ASCII case. "OSO001.MSG" is served from the layer's own
// English system message file; other names answer 318. 317 for a number the
// file does not hold; 316 when the text does not fit: the buffer then holds
// its first `length` bytes. The markers %1 to %9 are filled from `table`
// where the number is at most `count`; other markers stay as they stand.
// More than 9 insertions answer 87.
[[nodiscard]] APIRET DosTrueGetMessage(const void* area, PCHAR* table, ULONG count, PCHAR buffer,
                                       ULONG length, ULONG number, PCSZ fileName,
                                       PULONG messageLength);

}  // namespace denlo::os2
