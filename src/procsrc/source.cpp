// SPDX-License-Identifier: MIT
// The process source: loaded dump records when there are any, else the live
// toolkit, answered through the same two calls.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base.h"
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

// The dump is indexed by sorting, never by hashing, so that no choice of ids
// in a file can make a lookup slower than a binary search.
struct IdPair {
  ULONG key;
  ULONG value;
};
static_assert(sizeof(IdPair) == 8, "index pair is two 32-bit numbers");

// One distinct pid: its first record and where its children stand in the
// lists by parent, so that one lookup answers both source calls; and the
// record its first child's details come from, to be fetched ahead.
struct PidKey {
  ULONG pid;
  ULONG record;
  ULONG kidStart;
  ULONG kidEnd;
  ULONG firstKidRecord;  // 0 without children
};
static_assert(sizeof(PidKey) == 20, "a key is five 32-bit numbers");

constexpr ULONG kRadixBits = 8;
constexpr ULONG kRadixBuckets = 1u << kRadixBits;
constexpr ULONG kRadixPasses = 32 / kRadixBits;
static_assert(kRadixPasses % 2 == 0, "the sorted pairs end where they began");
constexpr uint32_t kLastTextByte = kProcessNameSize - 1;

// The tree builder asks for a list of children and then for the details of
// each child in the list's order, going down into the child's own list in
// between. The latest lists handed out are kept, each with the place of the
// child that comes next, so that its key is at hand without a search. A
// hint is taken only when it holds the very pid asked for; every other call
// is answered by the search.
constexpr ULONG kHintLevels = 64;
constexpr size_t kCacheLine = 64;
struct Hint {
  ULONG next;  // places in the keys by list
  ULONG end;
};
struct Hints {
  Hint ring[kHintLevels];  // the latest kHintLevels lists, older ones dropped
  ULONG top;
  ULONG held;
};

struct DumpSource {
  base::Array<ProcessDetails> records;  // the file's block, in file order
  base::Block index;  // keys, byParent and byList
  ULONG count;
  bool prepared;     // every loaded record's texts ended and name linked
  PidKey* keys;      // one per distinct pid, by pid
  ULONG keyCount;
  IdPair* byParent;  // parentPid -> record, one pair per record, by parent, then file order
  PidKey* byList;    // the key of the record of each pair by parent: the lists' children
  PidKey last;       // the key of the last details handed out
  bool haveLast;
  Hints hints;
};
DumpSource gDump = {};

// Where the arrays of the index of `count` records lie in its block. The
// pairs by pid and the sort's scratch space are needed only until the keys
// by list take their place, so they lie where those keys come.
struct IndexPlaces {
  size_t byParent;
  size_t byList;  // first the pairs by pid and the scratch space
  size_t keys;
  size_t keyOfRecord;
};

IndexPlaces PlaceIndex(ULONG count, base::Layout* layout) {
  static_assert(sizeof(PidKey) >= 2 * sizeof(IdPair), "the list holds pairs by pid and scratch");
  IndexPlaces places;
  places.byParent = layout->Place<IdPair>(count);
  places.byList = layout->Place<PidKey>(count);
  places.keys = layout->Place<PidKey>(count);
  places.keyOfRecord = layout->Place<ULONG>(count);
  return places;
}

// A stable radix sort of `n` pairs by key; `scratch` holds as many.
void SortByKey(IdPair* pairs, IdPair* scratch, ULONG n) {
  IdPair* from = pairs;
  IdPair* to = scratch;
  for (ULONG pass = 0; pass < kRadixPasses; ++pass) {
    const ULONG shift = pass * kRadixBits;
    ULONG start[kRadixBuckets] = {};
    for (ULONG i = 0; i < n; ++i) ++start[(from[i].key >> shift) & (kRadixBuckets - 1)];
    ULONG placed = 0;
    for (ULONG b = 0; b < kRadixBuckets; ++b) {
      const ULONG size = start[b];
      start[b] = placed;
      placed += size;
    }
    for (ULONG i = 0; i < n; ++i) {
      to[start[(from[i].key >> shift) & (kRadixBuckets - 1)]++] = from[i];
    }
    IdPair* swap = from;
    from = to;
    to = swap;
  }
}

// The key of `pid`, or nullptr when no record has it.
const PidKey* FindKey(ULONG pid) {
  const PidKey* first = gDump.keys;
  const PidKey* end = first + gDump.keyCount;
  const PidKey* key = std::lower_bound(first, end, pid,
                                       [](const PidKey& k, ULONG id) { return k.pid < id; });
  return key != end && key->pid == pid ? key : nullptr;
}

// Sorting is stable, so the first pair of each pid names its first record;
// the children of each parent stand in file order, and walking the pairs by
// pid and by parent side by side gives every pid its children.
void BuildKeys(const IdPair* byPid, ULONG* keyOfRecord) {
  ULONG kept = 0;
  ULONG kid = 0;
  for (ULONG i = 0; i < gDump.count; ++i) {
    const ULONG pid = byPid[i].key;
    if (kept == 0 || gDump.keys[kept - 1].pid != pid) {
      while (kid < gDump.count && gDump.byParent[kid].key < pid) ++kid;
      const ULONG kidStart = kid;
      while (kid < gDump.count && gDump.byParent[kid].key == pid) ++kid;
      gDump.keys[kept++] = PidKey{pid, byPid[i].value, kidStart, kid, 0};
    }
    keyOfRecord[byPid[i].value] = kept - 1;
  }
  gDump.keyCount = kept;
}

void BuildIndex(const IndexPlaces& places) {
  IdPair* byPid = gDump.index.At<IdPair>(places.byList);
  IdPair* scratch = byPid + gDump.count;
  ULONG* keyOfRecord = gDump.index.At<ULONG>(places.keyOfRecord);
  // The one pass over every record as the file gave it turns its numbers native.
  for (ULONG i = 0; i < gDump.count; ++i) {
    RecordFromStored(&gDump.records[i]);
    byPid[i] = IdPair{gDump.records[i].pid, i};
    gDump.byParent[i] = IdPair{gDump.records[i].parentPid, i};
  }
  SortByKey(byPid, scratch, gDump.count);
  SortByKey(gDump.byParent, scratch, gDump.count);
  BuildKeys(byPid, keyOfRecord);
  for (ULONG k = 0; k < gDump.keyCount; ++k) {
    PidKey* key = &gDump.keys[k];
    if (key->kidStart == key->kidEnd) continue;
    key->firstKidRecord = gDump.keys[keyOfRecord[gDump.byParent[key->kidStart].value]].record;
  }
  for (ULONG i = 0; i < gDump.count; ++i) {
    gDump.byList[i] = gDump.keys[keyOfRecord[gDump.byParent[i].value]];
  }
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

// The records lie in the block in file order, the tree visits them in its
// own: the records the builder asks for next are fetched ahead.
void FetchRecord(ULONG record) {
  const char* bytes = reinterpret_cast<const char*>(&gDump.records[record]);
  for (size_t at = 0; at < sizeof(ProcessDetails); at += kCacheLine) __builtin_prefetch(bytes + at);
}

// The list's next child, while the child before is copied.
void FetchAhead(const Hint* hint) {
  if (hint->next != hint->end) FetchRecord(gDump.byList[hint->next].record);
}

// The key of `pid` when it is the next child of the latest list not done.
const PidKey* HintedKey(ULONG pid) {
  Hints* h = &gDump.hints;
  while (h->held > 0 && h->ring[h->top].next == h->ring[h->top].end) PopHint(h);
  if (h->held == 0 || gDump.byList[h->ring[h->top].next].pid != pid) return nullptr;
  const PidKey* key = &gDump.byList[h->ring[h->top].next++];
  FetchAhead(&h->ring[h->top]);
  return key;
}

APIRET GetDumpDetails(ULONG pid, ProcessDetails* details) {
  if (details == nullptr) return ERROR_INVALID_PARAMETER;
  const PidKey* key = HintedKey(pid);
  if (key == nullptr) key = FindKey(pid);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  gDump.last = *key;
  gDump.haveLast = true;
  // The builder asks for this process's children and the first one's details next.
  if (key->kidStart != key->kidEnd) {
    __builtin_prefetch(&gDump.byList[key->kidStart]);
    FetchRecord(key->firstKidRecord);
  }
  std::memcpy(details, &gDump.records[key->record], sizeof(ProcessDetails));
  PrepareRecord(details);
  return NO_ERROR;
}

// Where the children of `parentPid` stand in the lists by parent: from its
// key when a record has that pid, else (process 0, parents that are gone)
// by a search of the pairs by parent.
ULONG ChildrenOf(ULONG parentPid, ULONG* matches) {
  const PidKey* key = gDump.haveLast && gDump.last.pid == parentPid ? &gDump.last
                                                                      : FindKey(parentPid);
  if (key != nullptr) {
    *matches = key->kidEnd - key->kidStart;
    return key->kidStart;
  }
  struct ByKey {
    bool operator()(const IdPair& pair, ULONG key) const { return pair.key < key; }
    bool operator()(ULONG key, const IdPair& pair) const { return key < pair.key; }
  };
  const auto children = std::equal_range(gDump.byParent, gDump.byParent + gDump.count, parentPid,
                                         ByKey());
  *matches = ULONG(children.second - children.first);
  return ULONG(children.first - gDump.byParent);
}

APIRET EnumDumpChildren(ULONG parentPid, ULONG* pids, ULONG* count) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG capacity = *count;
  const bool every = parentPid == kAllProcesses;
  ULONG matches = gDump.count;
  const ULONG first = every ? 0 : ChildrenOf(parentPid, &matches);
  if (pids != nullptr) {
    const ULONG stored = matches < capacity ? matches : capacity;
    for (ULONG i = 0; i < stored; ++i) {
      pids[i] = every ? gDump.records[i].pid : gDump.byList[first + i].pid;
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
  base::Array<ProcessDetails> records;
  records.Adopt(reinterpret_cast<ProcessDetails*>(block), count);
  base::Layout layout;
  const IndexPlaces places = PlaceIndex(count, &layout);
  base::Block index;
  if (!index.Allocate(layout)) return ERROR_NOT_ENOUGH_MEMORY;
  gDump.records = std::move(records);
  gDump.index = std::move(index);
  gDump.count = count;
  gDump.byParent = gDump.index.At<IdPair>(places.byParent);
  gDump.byList = gDump.index.At<PidKey>(places.byList);
  gDump.keys = gDump.index.At<PidKey>(places.keys);
  BuildIndex(places);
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

void ReleaseDumpRecords() { gDump = DumpSource{}; }

}  // namespace denlo::procsrc
