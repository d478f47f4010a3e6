// SPDX-License-Identifier: MIT
// The process source: loaded dump records when there are any, else the live
// toolkit, answered through the same two calls.
#include <cstddef>
#include <cstring>

#include "base.h"
#include "pid_index.h"
#include "proc.h"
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
// costs the same whatever ids a file holds. On top of it, three shortcuts
// follow the order in which the tree builder asks its questions. Each one
// is kept only for what it buys in the bench/run row "READ 1,000,000
// processes, into a file: denlo / floor_read". The figure beside each says
// how much longer that READ took without it, as the median of runs taken
// in turns with and without it.

// The first shortcut is the hints. The builder goes through a list of
// children in order, and goes down into each child's own list in between.
// So the latest lists handed out are kept, each with the place of the
// child that comes next, and that child's key is at hand without a search.
// A hint is used only when it holds the very pid asked for; every other
// question is answered by the search. Without the hints, the READ took 2.2
// times as long.
constexpr ULONG kHintLevels = 64;
constexpr size_t kCacheLine = 64;
struct Hint {
  ULONG next;  // places in the index's list of children
  ULONG end;
};
struct Hints {
  Hint ring[kHintLevels];  // the latest kHintLevels lists; a new one replaces the oldest
  ULONG top;
  ULONG held;
};

// The records stay in the file's view, in their stored form; each one is
// copied out, turned native and prepared when it is handed out.
struct DumpSource {
  const char* view;  // the records in file order; nullptr while the live system is the source
  pidindex::PidIndex index;  // released by ReleaseDumpRecords; empty for LIST
  ULONG count;
  // The second shortcut: the key of the last details handed out, or
  // nullptr. The builder asks for a process's details and then twice for
  // its children, the first time to count them. Without it, the READ took
  // 1.8 times as long.
  const pidindex::Key* last;
  Hints hints;
};
DumpSource gDump = {};

const char* StoredRecord(ULONG record) { return gDump.view + size_t(record) * kDumpRecordSize; }

ULONG StoredNumber(ULONG record, size_t at) { return LoadLittleEndian<ULONG>(StoredRecord(record) + at); }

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

void PopHint(Hints* h) {
  h->top = (h->top + kHintLevels - 1) % kHintLevels;
  --h->held;
}

void PushHint(ULONG next, ULONG end) {
  Hints* h = &gDump.hints;
  h->top = (h->top + 1) % kHintLevels;
  h->ring[h->top] = Hint{next, end};
  if (h->held < kHintLevels) ++h->held;
}

// The third shortcut is fetching ahead. The records lie in file order, and
// the tree visits them in its own order. So the record that the builder
// asks for next is fetched into the cache while it copies the one before.
// Without it, the READ took 1.2 times as long.
void FetchRecord(ULONG record) {
  const char* bytes = StoredRecord(record);
  for (size_t at = 0; at < sizeof(ProcessDetails); at += kCacheLine) __builtin_prefetch(bytes + at);
}

// Fetches the list's next child while the child before it is copied.
void FetchAhead(const Hint* hint) {
  if (hint->next != hint->end) FetchRecord(gDump.index.children[hint->next].record);
}

// The key of `pid` when it is the next child of the latest list that is not
// done yet; otherwise nullptr.
const pidindex::Key* HintedKey(ULONG pid) {
  Hints* h = &gDump.hints;
  while (h->held > 0 && h->ring[h->top].next == h->ring[h->top].end) PopHint(h);
  if (h->held == 0) return nullptr;
  Hint* hint = &h->ring[h->top];
  const pidindex::Key* key = &gDump.index.children[hint->next];
  if (key->pid != pid) return nullptr;
  ++hint->next;
  FetchAhead(hint);
  return key;
}

APIRET GetDumpDetails(ULONG pid, ProcessDetails* details) {
  if (details == nullptr) return ERROR_INVALID_PARAMETER;
  const pidindex::Key* key = HintedKey(pid);
  if (key == nullptr) key = pidindex::FindKey(gDump.index, pid);
  if (key == nullptr || key->record == pidindex::kNoRecord) return ERROR_FILE_NOT_FOUND;
  gDump.last = key;
  // The builder asks for this process's children next, and then for the
  // first child's details. Reading where that child's record lies brings
  // the list of children into the cache, and the record itself is fetched.
  // Without it, the READ took 1.1 times as long, and so did the row "READ
  // 100,000 processes, into a file: denlo / floor_read".
  if (key->kidStart != key->kidEnd) FetchRecord(gDump.index.children[key->kidStart].record);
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
      pids[i] = every ? StoredNumber(i, offsetof(ProcessDetails, pid)) : gDump.index.children[first + i].pid;
    }
    if (every && Os2QueryView(gDump.view) != NO_ERROR) EndWithUnreadableDump();
    // The places behind the matches are cleared as well, so that every
    // place of the caller's list is set.
    std::memset(pids + stored, 0, size_t(capacity - stored) * sizeof(ULONG));
    if (!every && stored > 0) PushHint(first, first + stored);
  }
  *count = matches;
  return (pids != nullptr && matches > capacity) ? ERROR_BUFFER_OVERFLOW : NO_ERROR;
}

}  // namespace

void LinkProcessName(ProcessDetails* details) {
  if (details == nullptr) return;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < kProcessNameSize && details->fullName[i] != '\0'; ++i) {
    if (details->fullName[i] == '\\' || details->fullName[i] == '/') offset = i + 1;
  }
  details->exeName = offset;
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
  ufil4::UnmapFileData(gDump.view);
  gDump = DumpSource{};
}

}  // namespace denlo::procsrc
