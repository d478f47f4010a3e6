// SPDX-License-Identifier: MIT
// The process source: loaded dump records when there are any, else the live
// toolkit, answered through the same two calls.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base.h"
#include "dump_walk.h"
#include "pid_index.h"
#include "denlo/proc.h"
#include "procsrc.h"
#include "procsrc_internal.h"
#include "stored_record.h"
#include "ufil4.h"

namespace denlo::procsrc {
using namespace os2;

namespace {

constexpr const char* kSessionTypeNames[] = {"FS", "DOS", "VIO", "PM", "DET", "???"};
constexpr ULONG kSessionTypeCount = sizeof(kSessionTypeNames) / sizeof(kSessionTypeNames[0]);
static_assert(kSessionTypeCount == 6, "five kinds and the name for any other");

constexpr bool NamesFitTheTypeColumns() {
  for (const char* name : kSessionTypeNames) {
    ULONG length = 0;
    while (name[length] != '\0') ++length;
    if (length > kSessionTypeWidth) return false;
  }
  return true;
}
static_assert(NamesFitTheTypeColumns(), "the listing gives the type three columns");

constexpr uint32_t kLastTextByte = kProcessNameSize - 1;

// The dump's records are indexed by the pid index (pid_index.h), which
// costs the same whatever ids a file holds. On top of it, two shortcuts
// follow the order in which the tree builder asks its questions. Each is
// kept only for what it buys in the bench/run row "READ 1,000,000
// processes, into a file: denlo / floor_read, every round"; the figure
// beside each says how much longer that READ took without it, as the
// median of runs taken in turns with and without it.
constexpr size_t kCacheLine = 64;
// Steps of the walk between a record's fetch and its copy, and twice that
// for the fetch of its key: near enough to stay in the cache, far enough
// for the misses of several records to overlap.
constexpr ULONG kFetchAhead = 4;

// The records stay in the file's view, in their stored form; each one is
// copied out, turned native and prepared when it is handed out. Nothing
// here has a destructor: the state lives as long as the process, and
// ReleaseDumpRecords gives it back.
struct DumpSource {
  const char* view;  // the records in file order; nullptr while the live system is the source
  pidindex::PidIndex index;  // empty for LIST
  ULONG count;
  // The first shortcut: the key of the last details handed out, or
  // nullptr. The builder asks for a process's details and then twice for
  // its children, the first time to count them. Without it, the READ took
  // 1.5 times as long.
  const pidindex::Key* last;
  // The second: the builder's walk, worked out from the index when the
  // dump is loaded (dump_walk.h). A details question that is the walk's
  // next step takes its key from there without a search, and the records
  // and keys of the steps ahead are fetched meanwhile. Any other question
  // is answered by the search. Without the walk (a search for every
  // question), the READ took 2.0 times as long; without only the fetching
  // ahead, 1.4 times as long.
  WalkStep* walk;  // from MemAlloc
  ULONG steps;
  ULONG next;  // the step that the next question should be
};
static_assert(std::is_trivially_destructible<DumpSource>::value, "no destructor to register");
DumpSource gDump = {};

const char* StoredRecord(ULONG record) { return gDump.view + size_t(record) * kDumpRecordSize; }

ULONG StoredNumber(ULONG record, size_t at) {
  return base::LoadLittleEndian<ULONG>(StoredRecord(record) + at);
}

// One pass over the records in the view notes their ids. A file that
// shrank beneath the view reads as zeroes; the caller asks the view.
bool BuildIndex() {
  pidindex::Builder builder;
  if (!builder.Begin(gDump.count)) return false;
  for (ULONG i = 0; i < gDump.count; ++i) {
    builder.Note(i, StoredNumber(i, offsetof(ProcessDetails, pid)),
                 StoredNumber(i, offsetof(ProcessDetails, parentPid)));
  }
  return builder.Finish(&gDump.index);
}

void PrepareRecord(ProcessDetails* record) {
  // A file may hold a text without its NUL; it then ends at its field's
  // last byte.
  record->fullName[kLastTextByte] = '\0';
  record->processName[kLastTextByte] = '\0';
  LinkProcessName(record);
}

// A record copied out of the view, native and prepared; 13 when the view
// no longer holds the file's bytes.
APIRET CopyRecord(ULONG record, ProcessDetails* details) {
  const APIRET rc = Os2ReadView(gDump.view, record * kDumpRecordSize, details, kDumpRecordSize);
  if (rc != NO_ERROR) return rc;
  RecordFromStored(details);
  PrepareRecord(details);
  return NO_ERROR;
}

// Goes on to the walk's next step. A step's key is fetched first, and its
// record and the start of its own list of children once the key is at
// hand. The fetches stay in this function, which changes the walk's state:
// in a function of their own they would count as doing nothing, and the
// compiler drops such a call.
void TakeStep() {
  const ULONG step = ++gDump.next;
  const pidindex::Key* children = gDump.index.children;
  if (step + 2 * kFetchAhead < gDump.steps) {
    __builtin_prefetch(&children[gDump.walk[step + 2 * kFetchAhead].child]);
  }
  if (step + kFetchAhead < gDump.steps) {
    const pidindex::Key& ahead = children[gDump.walk[step + kFetchAhead].child];
    const char* record = StoredRecord(ahead.record);
    for (size_t at = 0; at < kDumpRecordSize; at += kCacheLine) __builtin_prefetch(record + at);
    __builtin_prefetch(&children[ahead.kidStart]);
  }
}

// The key of `pid` when it is the walk's next step; otherwise nullptr.
const pidindex::Key* WalkedKey(ULONG pid) {
  if (gDump.next >= gDump.steps) return nullptr;
  const pidindex::Key* key = &gDump.index.children[gDump.walk[gDump.next].child];
  if (key->pid != pid) return nullptr;
  TakeStep();
  return key;
}

APIRET GetDumpDetails(ULONG pid, ProcessDetails* details) {
  if (details == nullptr) return ERROR_INVALID_PARAMETER;
  const pidindex::Key* key = WalkedKey(pid);
  if (key == nullptr) key = pidindex::FindKey(gDump.index, pid);
  if (key == nullptr || key->record == pidindex::kNoRecord) return ERROR_FILE_NOT_FOUND;
  gDump.last = key;
  // A file cut short beneath the view has lost records that the index
  // promised: nothing may be listed as if the tree were whole.
  if (CopyRecord(key->record, details) != NO_ERROR) EndWithUnreadableDump();
  return NO_ERROR;
}

APIRET EnumDumpChildren(ULONG parentPid, ULONG* pids, ULONG* count) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG capacity = *count;
  const bool every = parentPid == kAllProcesses;
  ULONG matches = gDump.count;
  ULONG first = 0;
  if (!every) {
    const pidindex::Key* key = gDump.last != nullptr && gDump.last->pid == parentPid
                                   ? gDump.last
                                   : pidindex::FindKey(gDump.index, parentPid);
    first = key != nullptr ? key->kidStart : 0;
    matches = key != nullptr ? key->kidEnd - key->kidStart : 0;
  }
  if (pids != nullptr) {
    const ULONG stored = matches < capacity ? matches : capacity;
    for (ULONG i = 0; i < stored; ++i) {
      pids[i] = every ? StoredNumber(i, offsetof(ProcessDetails, pid))
                      : gDump.index.children[first + i].pid;
    }
    if (every && Os2QueryView(gDump.view) != NO_ERROR) EndWithUnreadableDump();
    // The places behind the matches are cleared as well, so that every
    // place of the caller's list is set.
    std::memset(pids + stored, 0, size_t(capacity - stored) * sizeof(ULONG));
  }
  *count = matches;
  return (pids != nullptr && matches > capacity) ? ERROR_BUFFER_OVERFLOW : NO_ERROR;
}

}  // namespace

void LinkProcessName(ProcessDetails* details) {
  if (details == nullptr) return;
  details->exeName = uint32_t(base::FileNameOffset(details->fullName, kProcessNameSize));
}

const char* SessionTypeName(ULONG sessionType) {
  return kSessionTypeNames[sessionType < kSessionTypeCount ? sessionType : kSessionTypeCount - 1];
}

APIRET GetProcessDetails(void* status, ULONG pid, ProcessDetails* details, void** userArea) {
  if (gDump.view != nullptr) return GetDumpDetails(pid, details);
  return QueryProcessDetails(static_cast<StatusSnapshot*>(status), pid, details, userArea);
}

APIRET EnumChildProcesses(void* status, ULONG parentPid, ULONG* pids, ULONG* count) {
  if (gDump.view != nullptr) return EnumDumpChildren(parentPid, pids, count);
  return EnumChildPids(static_cast<StatusSnapshot*>(status), parentPid, pids, count);
}

APIRET AdoptDumpRecords(const void* view, ULONG count, bool indexed) {
  ReleaseDumpRecords();
  gDump.view = static_cast<const char*>(view);
  gDump.count = count;
  APIRET rc = indexed && !BuildIndex() ? ERROR_NOT_ENOUGH_MEMORY : NO_ERROR;
  if (rc == NO_ERROR && indexed && !PlanDumpWalk(gDump.index, count, &gDump.walk, &gDump.steps)) {
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (rc == NO_ERROR) rc = Os2QueryView(view);
  if (rc != NO_ERROR) ReleaseDumpRecords();
  return rc;
}

ULONG DumpRecordCount() { return gDump.count; }

APIRET CopyDumpRecord(ULONG record, ProcessDetails* details) {
  if (record >= gDump.count || details == nullptr) return ERROR_INVALID_PARAMETER;
  return CopyRecord(record, details);
}

void ReleaseDumpRecords() {
  pidindex::ReleasePidIndex(&gDump.index);
  MemFree(gDump.walk);
  (void)ufil4::UnmapFileData(gDump.view);  // only read: nothing is lost when it fails
  gDump = DumpSource{};
}

}  // namespace denlo::procsrc
