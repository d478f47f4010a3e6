// SPDX-License-Identifier: MIT
// The process toolkit: snapshots of the system's process status and the
// queries and operations on them. Installed as <denlo/proc.h>, needing only
// the C++ standard library; every name is in namespace denlo.
//
// Every function returns a 32-bit code in OS/2's numbering, kNoError (0) on
// success, and hands its results back through the caller's addresses;
// nothing throws. A count argument is in/out: the capacity of the caller's
// array in, the number of elements out.
//
// Threads: a snapshot may be used by one thread at a time, and different
// snapshots by different threads at once; the toolkit's process-wide state
// is guarded or kept per calling thread.
#pragma once

#include <cstdint>

#include "process_details.h"

// The toolkit's version, for tests in #if as well: a new major version may
// break programs built for an older one, a new minor version does not. The
// build reads the package versions (CMake, pkg-config) and the shared
// library's SONAME from these lines.
#define DENLO_TOOLKIT_VERSION_MAJOR 1
#define DENLO_TOOLKIT_VERSION_MINOR 6
#define DENLO_TOOLKIT_VERSION_PATCH 0

// Marks the toolkit's calls. The toolkit is compiled with hidden
// visibility, so the shared toolkit exports these and nothing else, and the
// archive defines no other global name.
#if defined(__GNUC__)
#define DENLO_TOOLKIT_API __attribute__((visibility("default")))
#else
#define DENLO_TOOLKIT_API
#endif

#define DENLO_TOOLKIT_TEXT_(number) #number
#define DENLO_TOOLKIT_TEXT(number) DENLO_TOOLKIT_TEXT_(number)

namespace denlo {

// The same version as text, as QueryToolkitVersion answers it: "1.6.0".
constexpr char kToolkitVersion[] = DENLO_TOOLKIT_TEXT(DENLO_TOOLKIT_VERSION_MAJOR) "."
    DENLO_TOOLKIT_TEXT(DENLO_TOOLKIT_VERSION_MINOR) "."
    DENLO_TOOLKIT_TEXT(DENLO_TOOLKIT_VERSION_PATCH);

#undef DENLO_TOOLKIT_TEXT
#undef DENLO_TOOLKIT_TEXT_

// ---------------------------------------------------------------- codes
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kErrorNotFound = 2;  // no such process, child or match; /proc missing
constexpr std::uint32_t kErrorTooManyOpenFiles = 4;  // reading /proc: no descriptor left
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorInvalidData = 13;      // the status list was malformed
constexpr std::uint32_t kErrorGeneralFailure = 31;   // any other failure to read /proc
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorBufferOverflow = 111;  // the caller's array or buffer is too short
constexpr std::uint32_t kErrorNoStatusEntry = 123;   // no process status service (not on Linux)
constexpr std::uint32_t kErrorInvalidProcessId = 303;
constexpr std::uint32_t kErrorNoSwitchList = 0x1208;  // Linux has no switch list

// ---------------------------------------------------------------- snapshots
// Opaque: one copy of the process status, owned by the toolkit.
struct StatusSnapshot;

// Takes a new snapshot of every process, with a zeroed user area of
// `userSize` bytes per process (0 for none).
// Needs: `snapshot`, where the handle goes. Set *snapshot to nullptr first.
// Answers: kNoError; kErrorInvalidParameter without `snapshot` (nothing
// allocated); kErrorNotEnoughMemory; kErrorInvalidData; a code of reading
// /proc (kErrorNotFound, kErrorTooManyOpenFiles, kErrorAccessDenied,
// kErrorGeneralFailure); kErrorNoStatusEntry.
// Owns: whenever *snapshot is not nullptr afterwards, the caller must pass it
// to DestroyStatusSnapshot, also after a failure: a snapshot whose first
// refresh failed holds no process (its queries answer kErrorNotFound).
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t CreateStatusSnapshot(StatusSnapshot** snapshot, std::uint32_t userSize);

// RefreshStatusSnapshot flag: keep the current copy when the sum of the
// process ids is unchanged (a different set with the same sum counts as
// unchanged).
constexpr std::uint32_t kRefreshKeepUnchanged = 0x1;

// Takes a new copy of the process status into `snapshot`.
// Needs: `snapshot`; `flags` 0 or kRefreshKeepUnchanged (other bits are
// ignored); `refreshed` may be nullptr.
// Answers: kNoError; kErrorInvalidParameter without `snapshot`; and the codes
// of CreateStatusSnapshot. *refreshed becomes 1 when a new copy was taken
// in, else 0 (kept as unchanged, or any failure: the old copy stays whole).
// Owns: when a new copy was taken in (refreshed 1), the user area is
// replaced by a zeroed one and the old copy is released, so user-area
// addresses from QueryProcessDetails are invalid afterwards. With refreshed
// 0 they stay valid.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t RefreshStatusSnapshot(StatusSnapshot* snapshot, std::uint32_t flags,
                                    std::uint32_t* refreshed);

// The longest chain of ancestors in the copy (ids 0 to 2 end a chain).
// Needs: `snapshot`, `maxDepth`. Answers: kNoError, kErrorInvalidParameter.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t QueryMaxDepth(StatusSnapshot* snapshot, std::uint32_t* maxDepth);

// Releases `snapshot` with its copy and user area; the handle is invalid
// after it. Answers: kNoError, kErrorInvalidParameter for nullptr.
DENLO_TOOLKIT_API
std::uint32_t DestroyStatusSnapshot(StatusSnapshot* snapshot);

// ---------------------------------------------------------------- queries
// Every list below comes in walk order, which is ascending process id.

// The `parentPid` of EnumChildPids that stands for every process.
constexpr std::uint32_t kAnyParent = 0xFFFFFFFF;

// The ids of the processes whose parent is `parentPid` (kAnyParent: all;
// 0: the tops of the tree, whose parent is not a visible process).
// Needs: `snapshot`, `count`. With `pids` nullptr the call only counts, and
// the incoming count is ignored; otherwise *count is the array's capacity,
// which must be above 0, and the whole array is zeroed first.
// Answers: kNoError (at least one); kErrorNotFound (none, *count 0);
// kErrorInvalidParameter (no snapshot or count, or an array of capacity 0);
// kErrorBufferOverflow when more match than fit: the array holds the first
// ones and *count the capacity. Exactly capacity matches answer kNoError.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t EnumChildPids(StatusSnapshot* snapshot, std::uint32_t parentPid,
                            std::uint32_t* pids, std::uint32_t* count);

// The details of process `pid`, and the address of its block of the user
// area. Either `details` or `userArea` may be nullptr.
// Needs: `snapshot`, a `pid` other than 0.
// Answers: kNoError; kErrorInvalidParameter (no snapshot, pid 0);
// kErrorNotFound when the copy does not hold `pid` (nothing written).
// fullName is the path of the executable. One longer than fullName holds
// comes cut from the front: "..." and as much of its end as fits, ending
// with the file name; one longer than the kernel gives (past 4096 bytes) is
// ".../" and the process's short name. Only where the path may not be read
// (another user's process) is it argv[0] when that is an absolute path, or
// the short name.
// Names (fullName, processName, exeName): each refresh reads the name of
// every process together with its list. For a process in the list that the
// calling thread's last refresh (of any snapshot) read, the name is the one
// read then. For any other process, and when this thread's last refresh
// failed, the name is read from the live system at the time of the call; a
// process that has ended since shows "-zombie-" and no path. So a second
// thread that asks about a snapshot this thread took gets live names,
// except for the ids in its own last refresh's list, which get the names
// read then.
// Owns: *userArea points into the snapshot (nullptr when its user size is
// 0) and stays valid until a refresh takes in a new copy, or destruction.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t QueryProcessDetails(StatusSnapshot* snapshot, std::uint32_t pid,
                                  ProcessDetails* details, void** userArea);

// ---------------------------------------------------------------- operations
struct ThreadEntry {
  std::uint32_t tid;
  std::uint32_t priority;
  std::uint32_t state;  // the state letter of /proc/PID/task/TID/stat
};
static_assert(sizeof(ThreadEntry) == 12, "three 32-bit fields");

// The threads of process `pid`, in the copy's order.
// Needs: `snapshot`, `count`. With `threads` nullptr the call only counts;
// otherwise *count is the array's capacity (0 is allowed), and the whole
// array is zeroed first.
// Answers: kNoError; kErrorInvalidParameter (no snapshot or count);
// kErrorNotFound (no such process in the copy); kErrorBufferOverflow when
// the capacity is below the number of threads: *count then keeps the
// capacity, not the number of threads; ask without an array to learn it.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t QueryThreadList(StatusSnapshot* snapshot, std::uint32_t pid,
                              ThreadEntry* threads, std::uint32_t* count);

// Sends SIGTERM to process `pid`. With `withDescendants` non-zero it first
// signals every descendant that the snapshot knows, depth-first: each
// child's subtree before the child, and the children in walk order.
// Needs: `snapshot` (its copy is not refreshed: processes started after it
// are not reached).
// Ids may have been reused since the copy was taken, so a process of the
// copy is signalled only while it is still the one the copy showed: its
// parent is still the one the copy gives (a parent of 0 counts as any) and
// it started no later than the copy was read. It is held by a process
// descriptor from before that check until the signal, so the check and
// the signal concern one process. One that fails the check is left alone
// and counts as ended. Where the kernel has no process descriptors (before
// Linux 5.3), the check is made right before kill(2), and an id given to a
// new process in the microseconds between the two would be signalled. An
// id the copy does not hold is signalled as it stands.
// Answers the code of signalling `pid` itself: kNoError means the signal was
// sent, not that the process has ended (it may handle or ignore SIGTERM);
// kErrorInvalidProcessId (pid 0, an id beyond a single process, no such
// process, or no longer the process of the copy); kErrorAccessDenied;
// kErrorInvalidParameter without `snapshot`; kErrorNotEnoughMemory for the
// walk (nothing sent); kErrorTooManyOpenFiles when no descriptor is left to
// hold it. Failures for descendants are not reported.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t KillProcessTree(StatusSnapshot* snapshot, std::uint32_t pid,
                              std::uint32_t withDescendants);

// Brings the window of process `pid` to the foreground. The first argument
// is not consulted (nullptr will do). Linux has no switch list, so the call
// always answers kErrorNoSwitchList and nothing happens.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t SwitchToProcess(StatusSnapshot* ignored, std::uint32_t pid);

// The details of the n-th process (n counts from 0, in walk order) whose
// executable's path and `name` end alike: the shorter of the two is the end
// of the longer, byte by byte, with case, paths included ("sh" matches
// /usr/bin/bash; "/opt/x/usr/bin/bash" matches /usr/bin/bash too).
// Processes without a module name (kernel threads, ended) never match. The
// paths are the names that QueryProcessDetails gives.
// Needs: `snapshot`, a non-empty `name`, `details`.
// Answers: kNoError; kErrorInvalidParameter (any of them missing or empty);
// kErrorNotFound (fewer than n + 1 matches).
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t QueryProcessDetailsByModule(StatusSnapshot* snapshot, const char* name,
                                          std::uint32_t n, ProcessDetails* details);

// Copies kToolkitVersion with its terminator into `buffer`.
// Answers: kNoError; kErrorInvalidParameter without `buffer`;
// kErrorBufferOverflow when `size` is below sizeof kToolkitVersion.
[[nodiscard]] DENLO_TOOLKIT_API
std::uint32_t QueryToolkitVersion(char* buffer, std::uint32_t size);

}  // namespace denlo
