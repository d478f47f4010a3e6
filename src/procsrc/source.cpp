// SPDX-License-Identifier: MIT
// The process source: loaded dump records when there are any, else the live
// toolkit, answered through the same two calls.
#include <cstring>

#include "proc.h"
#include "procsrc.h"
#include "procsrc_internal.h"

namespace denlo::procsrc {

namespace {

constexpr const char* kSessionTypeNames[] = {"FS", "DOS", "VIO", "PM", "DET", "???"};
constexpr ULONG kSessionTypeCount = sizeof(kSessionTypeNames) / sizeof(kSessionTypeNames[0]);
static_assert(kSessionTypeCount == 6, "five kinds and the name for any other");

// The dump is indexed by sorting, never by hashing, so that no choice of ids
// in a file can make a lookup slower than a binary search.
struct IdPair {
  ULONG key;
  ULONG value;
};
static_assert(sizeof(IdPair) == 8, "index pair is two 32-bit numbers");

constexpr ULONG kRadixBits = 8;
constexpr ULONG kRadixBuckets = 1u << kRadixBits;
constexpr ULONG kRadixPasses = 32 / kRadixBits;
static_assert(kRadixPasses % 2 == 0, "the sorted pairs end where they began");
constexpr uint32_t kLastTextByte = kProcessNameSize - 1;

struct DumpSource {
  ProcessDetails* records;  // the file's block, in file order
  ULONG count;
  IdPair* byPid;     // pid -> index of its first record, one pair per pid, by pid
  ULONG pidCount;
  IdPair* byParent;  // parentPid -> pid, one pair per record, by parent, then file order
};
DumpSource gDump = {};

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

// The first of `n` pairs sorted by key whose key is not below `key`.
ULONG FirstAtLeast(const IdPair* pairs, ULONG n, ULONG key) {
  ULONG low = 0;
  while (n > 0) {
    const ULONG half = n / 2;
    if (pairs[low + half].key < key) {
      low += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return low;
}

// Sorting is stable, so the first pair of each pid names its first record
// and the children of each parent stand in file order.
void BuildIndex(IdPair* scratch) {
  for (ULONG i = 0; i < gDump.count; ++i) {
    gDump.byPid[i] = IdPair{gDump.records[i].pid, i};
    gDump.byParent[i] = IdPair{gDump.records[i].parentPid, gDump.records[i].pid};
  }
  SortByKey(gDump.byPid, scratch, gDump.count);
  SortByKey(gDump.byParent, scratch, gDump.count);
  IdPair* byPid = gDump.byPid;
  ULONG kept = 0;
  for (ULONG i = 0; i < gDump.count; ++i) {
    if (kept == 0 || byPid[kept - 1].key != byPid[i].key) byPid[kept++] = byPid[i];
  }
  gDump.pidCount = kept;
}

void PrepareRecord(ProcessDetails* record) {
  // A text without its NUL ends at its field's last byte.
  record->fullName[kLastTextByte] = '\0';
  record->processName[kLastTextByte] = '\0';
  LinkProcessName(record);
}

APIRET GetDumpDetails(ULONG pid, ProcessDetails* details) {
  if (details == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG at = FirstAtLeast(gDump.byPid, gDump.pidCount, pid);
  if (at == gDump.pidCount || gDump.byPid[at].key != pid) return ERROR_FILE_NOT_FOUND;
  std::memcpy(details, &gDump.records[gDump.byPid[at].value], sizeof(ProcessDetails));
  LinkProcessName(details);
  return NO_ERROR;
}

APIRET EnumDumpChildren(ULONG parentPid, ULONG* pids, ULONG* count) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG capacity = *count;
  ULONG matches = gDump.count;
  const IdPair* children = nullptr;  // nullptr: every record in file order
  if (parentPid != kAllProcesses) {
    const ULONG first = FirstAtLeast(gDump.byParent, gDump.count, parentPid);
    matches = FirstAtLeast(gDump.byParent, gDump.count, parentPid + 1) - first;
    children = &gDump.byParent[first];
  }
  if (pids != nullptr) {
    std::memset(pids, 0, size_t(capacity) * sizeof(ULONG));
    const ULONG stored = matches < capacity ? matches : capacity;
    for (ULONG i = 0; i < stored; ++i) {
      pids[i] = children == nullptr ? gDump.records[i].pid : children[i].value;
    }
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
  if (gDump.records != nullptr) return GetDumpDetails(pid, details);
  return QueryProcessDetails(static_cast<StatusSnapshot*>(status), pid, details, userArea);
}

APIRET EnumChildProcesses(void* status, ULONG parentPid, ULONG* pids, ULONG* count) {
  if (gDump.records != nullptr) return EnumDumpChildren(parentPid, pids, count);
  return EnumChildPids(static_cast<StatusSnapshot*>(status), parentPid, pids, count);
}

APIRET AdoptDumpRecords(char* block, ULONG count) {
  ReleaseDumpRecords();
  // The pairs by pid, by parent and the sort's scratch space, in one block.
  IdPair* index = static_cast<IdPair*>(MemAlloc((size_t(count) * 3 + 1) * sizeof(IdPair)));
  if (index == nullptr) {
    MemFree(block);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  gDump = DumpSource{reinterpret_cast<ProcessDetails*>(block), count, index, 0, index + count};
  for (ULONG i = 0; i < count; ++i) PrepareRecord(&gDump.records[i]);
  BuildIndex(index + size_t(count) * 2);
  return NO_ERROR;
}

const ProcessDetails* DumpRecords(ULONG* count) {
  if (count != nullptr) *count = gDump.count;
  return gDump.records;
}

void ReleaseDumpRecords() {
  MemFree(gDump.records);
  MemFree(gDump.byPid);
  gDump = DumpSource{};
}

void PrintableName(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  size_t used = 0;
  for (size_t i = 0; text != nullptr && text[i] != '\0' && used + 1 < size; ++used) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out[used] = '?';  // a C1 control in its UTF-8 form
      i += 2;
    } else {
      out[used] = (c < 0x20 || c == 0x7F) ? '?' : text[i];
      i += 1;
    }
  }
  out[used] = '\0';
}

}  // namespace denlo::procsrc
