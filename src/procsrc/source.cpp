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

// The lead bytes of the well-formed UTF-8 sequences longer than one byte,
// with the range their second byte must lie in; the others lie in 80-BF.
// The ranges leave out overlong forms, surrogates and anything above U+10FFFF.
struct Utf8Lead {
  unsigned char first;
  unsigned char last;
  ULONG length;
  unsigned char secondLow;
  unsigned char secondHigh;
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;
constexpr unsigned char kContinuationBits = 0x3F;
constexpr unsigned char kAsciiEnd = 0x80;

// Characters that could steer a terminal or hide and reorder text: the C0
// controls, DEL and the C1 controls, and the invisible format characters.
struct CodeRange {
  ULONG first;
  ULONG last;
};
constexpr CodeRange kHiddenCharacters[] = {
    {0x0001, 0x001F}, {0x007F, 0x009F}, {0x061C, 0x061C}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2069}, {0xFEFF, 0xFEFF},
};
constexpr char kReplacement = '?';
// The blank to the tilde: ASCII that is shown as it is, never hidden.
constexpr unsigned char kFirstShownAscii = 0x20;
constexpr unsigned char kDelete = 0x7F;

// The length of the well-formed UTF-8 sequence at `text` and its code point,
// or 0 when none begins there. Reads no further than the first byte that
// does not fit, so never past the terminator.
ULONG SequenceLength(const unsigned char* text, ULONG* codePoint) {
  if (text[0] < kAsciiEnd) {
    *codePoint = text[0];
    return 1;
  }
  for (const Utf8Lead& lead : kUtf8Leads) {
    if (text[0] < lead.first || text[0] > lead.last) continue;
    if (text[1] < lead.secondLow || text[1] > lead.secondHigh) return 0;
    ULONG value = text[0] & (0x7F >> lead.length);
    for (ULONG k = 1; k < lead.length; ++k) {
      if (text[k] < kContinuationLow || text[k] > kContinuationHigh) return 0;
      value = (value << 6) | (text[k] & kContinuationBits);
    }
    *codePoint = value;
    return lead.length;
  }
  return 0;
}

bool IsHidden(ULONG codePoint) {
  for (const CodeRange& range : kHiddenCharacters) {
    if (codePoint >= range.first && codePoint <= range.last) return true;
  }
  return false;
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

size_t PrintableName(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  size_t used = 0;
  for (size_t i = 0; text != nullptr && in[i] != '\0';) {
    if (in[i] >= kFirstShownAscii && in[i] < kDelete) {  // by far the most names
      if (used + 1 >= size) break;
      out[used++] = char(in[i++]);
      continue;
    }
    ULONG codePoint = 0;
    const ULONG length = SequenceLength(&in[i], &codePoint);
    const bool shown = length != 0 && !IsHidden(codePoint);
    const size_t bytes = shown ? length : 1;
    if (used + bytes >= size) break;  // a character is never cut in two
    if (shown) {
      std::memcpy(&out[used], &in[i], bytes);
    } else {
      out[used] = kReplacement;
    }
    used += bytes;
    i += length != 0 ? length : 1;
  }
  out[used] = '\0';
  return used;
}

}  // namespace denlo::procsrc
