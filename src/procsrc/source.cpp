// SPDX-License-Identifier: MIT
// The process source: loaded dump records when there are any, else the live
// toolkit, answered through the same two calls.
#include <cstring>

#include "base.h"
#include "pid_index.h"
#include "proc.h"
#include "procsrc.h"
#include "procsrc_internal.h"
#include "stored_record.h"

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
// costs the same whatever ids a file holds. Three shortcuts on top of it
// follow the tree builder's order of questions. Each is kept for what it
// buys in the bench/run row "READ 1,000,000 processes, into a file: denlo /
// floor_read"; the figure beside each is how much longer that READ took
// without it (medians of runs taken in turns with and without).

// The hints: the builder goes through a list of children in its order,
// going down into each child's own list in between. The latest lists handed
// out are kept, each with the place of the child that comes next, so that
// the child's key is at hand without a search. A hint is taken only when it
// holds the very pid asked for; every other question is answered by the
// search. Without the hints: 2.2 times as long.
constexpr ULONG kHintLevels = 64;
constexpr size_t kCacheLine = 64;
struct Hint {
  ULONG next;  // places in the index's list of children
  ULONG end;
};
struct Hints {
  Hint ring[kHintLevels];  // the latest kHintLevels lists, older ones dropped
  ULONG top;
  ULONG held;
};

struct DumpSource {
  base::Array<ProcessDetails> records;  // the file's block, in file order
  pidindex::PidIndex index;  // released by ReleaseDumpRecords
  ULONG count;
  bool prepared;  // every loaded record's texts ended and name linked
  // The key of the last details handed out, or nullptr: the builder asks
  // for a process's details and then twice for its children (once to count
  // them). Without it: 1.8 times as long.
  const pidindex::Key* last;
  Hints hints;
};
DumpSource gDump = {};

// The one pass over every record as the file gave it turns its numbers
// native and notes its ids.
bool BuildIndex() {
  pidindex::Builder builder;
  if (!builder.Begin(gDump.count)) return false;
  for (ULONG i = 0; i < gDump.count; ++i) {
    ProcessDetails* record = &gDump.records[i];
    RecordFromStored(record);
    builder.Note(i, record->pid, record->parentPid);
  }
  return builder.Finish(&gDump.index);
}

void PrepareRecord(ProcessDetails* record) {
  // A text without its NUL ends at its field's last byte.
  record->fullName[kLastTextByte] = '\0';
  record->processName[kLastTextByte] = '\0';
  LinkProcessName(record);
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

// The records lie in file order and the tree visits them in its own, so
// the record the builder asks for next is fetched into the cache while it
// copies the one before. Without it: 1.2 times as long.
void FetchRecord(ULONG record) {
  const char* bytes = reinterpret_cast<const char*>(&gDump.records[record]);
  for (size_t at = 0; at < sizeof(ProcessDetails); at += kCacheLine) __builtin_prefetch(bytes + at);
}

// The list's next child, while the child before is copied.
void FetchAhead(const Hint* hint) {
  if (hint->next != hint->end) FetchRecord(gDump.index.children[hint->next].record);
}

// The key of `pid` when it is the next child of the latest list not done.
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
  // first one's details: reading where that one's record lies brings their
  // list into the cache, and the record is fetched. Without it: 1.1 times
  // as long, and as much in the row "READ 100,000 processes, into a file:
  // denlo / floor_read".
  if (key->kidStart != key->kidEnd) FetchRecord(gDump.index.children[key->kidStart].record);
  std::memcpy(details, &gDump.records[key->record], sizeof(ProcessDetails));
  PrepareRecord(details);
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
      pids[i] = every ? gDump.records[i].pid : gDump.index.children[first + i].pid;
    }
    // The whole list is cleared: the places behind the matches as well.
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
  if (gDump.records.get() != nullptr) return GetDumpDetails(pid, details);
  return QueryProcessDetails(static_cast<StatusSnapshot*>(status), pid, details, userArea);
}

APIRET EnumChildProcesses(void* status, ULONG parentPid, ULONG* pids, ULONG* count) {
  if (gDump.records.get() != nullptr) return EnumDumpChildren(parentPid, pids, count);
  return EnumChildPids(static_cast<StatusSnapshot*>(status), parentPid, pids, count);
}

APIRET AdoptDumpRecords(char* block, ULONG count) {
  ReleaseDumpRecords();
  gDump.records.Adopt(reinterpret_cast<ProcessDetails*>(block), count);
  gDump.count = count;
  if (!BuildIndex()) {
    ReleaseDumpRecords();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return NO_ERROR;
}

// The records are prepared where they are handed out: here all at once, in
// GetDumpDetails the caller's copy. Only these two hand records out.
const ProcessDetails* DumpRecords(ULONG* count) {
  if (gDump.records.get() != nullptr && !gDump.prepared) {
    for (ULONG i = 0; i < gDump.count; ++i) PrepareRecord(&gDump.records[i]);
    gDump.prepared = true;
  }
  if (count != nullptr) *count = gDump.count;
  return gDump.records.get();
}

void ReleaseDumpRecords() {
  pidindex::ReleasePidIndex(&gDump.index);
  gDump = DumpSource{};
}

}  // namespace denlo::procsrc
