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

// One id value of the dump, as a process id or as a parent id or both. A slot
// is in use when it names a record or counts children.
struct IdSlot {
  ULONG key;
  ULONG first;       // index + 1 of the first record with this pid, 0 none
  ULONG childEnd;    // children occupy childOrder[childEnd - childCount, childEnd)
  ULONG childCount;  // records whose parentPid is key
};
static_assert(sizeof(IdSlot) == 16, "index slot is four 32-bit numbers");

constexpr ULONG kHashMultiplier = 0x9E3779B1u;  // Fibonacci hashing
constexpr uint32_t kLastTextByte = kProcessNameSize - 1;

struct DumpSource {
  ProcessDetails* records;  // the file's block, in file order
  ULONG count;
  IdSlot* slots;            // open addressing, linear probing
  ULONG slotBits;
  ULONG* childOrder;        // record indexes grouped by parent, file order
};
DumpSource gDump = {};

ULONG HomeSlot(ULONG key) { return (key * kHashMultiplier) >> (32 - gDump.slotBits); }

// The slot of `key`, or the free slot where it belongs.
IdSlot* FindSlot(ULONG key) {
  const ULONG mask = (1u << gDump.slotBits) - 1;
  for (ULONG i = HomeSlot(key);; i = (i + 1) & mask) {
    IdSlot* slot = &gDump.slots[i];
    if ((slot->first == 0 && slot->childCount == 0) || slot->key == key) return slot;
  }
}

const IdSlot* LookUp(ULONG key) {
  const IdSlot* slot = FindSlot(key);
  return (slot->first == 0 && slot->childCount == 0) ? nullptr : slot;
}

// Room for every pid and every parent id at a load factor of one half at most.
ULONG SlotBitsFor(ULONG count) {
  ULONG bits = 4;
  while ((uint64_t(1) << bits) < uint64_t(count) * 4) ++bits;
  return bits;
}

// Counting sort of the records by parent: count, place the group ends, fill.
void BuildIndex() {
  for (ULONG i = 0; i < gDump.count; ++i) {
    IdSlot* byPid = FindSlot(gDump.records[i].pid);
    byPid->key = gDump.records[i].pid;
    if (byPid->first == 0) byPid->first = i + 1;
    IdSlot* byParent = FindSlot(gDump.records[i].parentPid);
    byParent->key = gDump.records[i].parentPid;
    ++byParent->childCount;
  }
  ULONG placed = 0;
  const ULONG slots = 1u << gDump.slotBits;
  for (ULONG s = 0; s < slots; ++s) {
    gDump.slots[s].childEnd = placed;
    placed += gDump.slots[s].childCount;
  }
  for (ULONG i = 0; i < gDump.count; ++i) {
    IdSlot* byParent = FindSlot(gDump.records[i].parentPid);
    gDump.childOrder[byParent->childEnd++] = i;
  }
}

void PrepareRecord(ProcessDetails* record) {
  // A text without its NUL ends at its field's last byte.
  record->fullName[kLastTextByte] = '\0';
  record->processName[kLastTextByte] = '\0';
  LinkProcessName(record);
}

APIRET GetDumpDetails(ULONG pid, ProcessDetails* details) {
  if (details == nullptr) return ERROR_INVALID_PARAMETER;
  const IdSlot* slot = LookUp(pid);
  if (slot == nullptr || slot->first == 0) return ERROR_FILE_NOT_FOUND;
  std::memcpy(details, &gDump.records[slot->first - 1], sizeof(ProcessDetails));
  LinkProcessName(details);
  return NO_ERROR;
}

APIRET EnumDumpChildren(ULONG parentPid, ULONG* pids, ULONG* count) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  const ULONG capacity = *count;
  ULONG matches = gDump.count;
  const ULONG* order = nullptr;  // nullptr: every record in file order
  if (parentPid != kAllProcesses) {
    const IdSlot* slot = LookUp(parentPid);
    matches = slot == nullptr ? 0 : slot->childCount;
    if (matches != 0) order = &gDump.childOrder[slot->childEnd - slot->childCount];
  }
  if (pids != nullptr) {
    std::memset(pids, 0, size_t(capacity) * sizeof(ULONG));
    const ULONG stored = matches < capacity ? matches : capacity;
    for (ULONG i = 0; i < stored; ++i) {
      pids[i] = gDump.records[order == nullptr ? i : order[i]].pid;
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
  const ULONG bits = SlotBitsFor(count);
  IdSlot* slots = static_cast<IdSlot*>(MemAlloc((size_t(1) << bits) * sizeof(IdSlot)));
  ULONG* order = static_cast<ULONG*>(MemAlloc((size_t(count) + 1) * sizeof(ULONG)));
  if (slots == nullptr || order == nullptr) {
    MemFree(slots);
    MemFree(order);
    MemFree(block);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::memset(slots, 0, (size_t(1) << bits) * sizeof(IdSlot));
  gDump = DumpSource{reinterpret_cast<ProcessDetails*>(block), count, slots, bits, order};
  for (ULONG i = 0; i < count; ++i) PrepareRecord(&gDump.records[i]);
  BuildIndex();
  return NO_ERROR;
}

const ProcessDetails* DumpRecords(ULONG* count) {
  if (count != nullptr) *count = gDump.count;
  return gDump.records;
}

void ReleaseDumpRecords() {
  MemFree(gDump.records);
  MemFree(gDump.slots);
  MemFree(gDump.childOrder);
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
