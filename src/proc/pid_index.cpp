// SPDX-License-Identifier: MIT
// The pid index: the (id, record) pairs sorted by id and by parent id, then
// merged into one key per distinct id.
#include "pid_index.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace denlo::pidindex {

namespace {

using Pair = Builder::Pair;

constexpr uint32_t kRadixBits = 8;
constexpr uint32_t kRadixBuckets = 1u << kRadixBits;
constexpr uint32_t kRadixPasses = 32 / kRadixBits;
// Places of keys are kept in 32 bits, so there may be no more keys than
// that.
constexpr uint64_t kMostKeys = 0xFFFFFFFFu;

// A stable radix sort of `n` pairs by id, lowest byte first. Being stable,
// it keeps pairs of the same id in their order, so the first pair of each
// id is its first record. A byte that every id shares leaves the order as
// it is and gets no pass (the top byte of ids below pid_max, for one).
// `scratch` has room for as many pairs.
void SortById(Pair* pairs, Pair* scratch, uint32_t n) {
  uint32_t differing = 0;
  for (uint32_t i = 1; i < n; ++i) differing |= pairs[i].id ^ pairs[0].id;
  Pair* from = pairs;
  Pair* to = scratch;
  for (uint32_t pass = 0; pass < kRadixPasses; ++pass) {
    const uint32_t shift = pass * kRadixBits;
    if (((differing >> shift) & (kRadixBuckets - 1)) == 0) continue;
    uint32_t start[kRadixBuckets] = {};
    for (uint32_t i = 0; i < n; ++i) ++start[(from[i].id >> shift) & (kRadixBuckets - 1)];
    uint32_t placed = 0;
    for (uint32_t b = 0; b < kRadixBuckets; ++b) {
      const uint32_t size = start[b];
      start[b] = placed;
      placed += size;
    }
    for (uint32_t i = 0; i < n; ++i) to[start[(from[i].id >> shift) & (kRadixBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != pairs) std::memcpy(pairs, from, size_t(n) * sizeof(Pair));
}

// The smallest id that neither sorted list has passed yet. At least one of
// the lists has not ended.
uint32_t NextId(const Pair* byPid, uint32_t i, const Pair* byParent, uint32_t j, uint32_t n) {
  if (i == n) return byParent[j].id;
  if (j == n) return byPid[i].id;
  return std::min(byPid[i].id, byParent[j].id);
}

// Walks the distinct ids of both sorted lists in ascending order and
// returns how many there are. When `keys` is not nullptr, it also fills in
// each id's key and, for every record, the place of its id's key.
uint64_t WalkIds(const Pair* byPid, const Pair* byParent, uint32_t n, Key* keys,
                 uint32_t* keyOfRecord) {
  uint64_t k = 0;
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < n || j < n) {
    const uint32_t id = NextId(byPid, i, byParent, j, n);
    Key key = {id, kNoRecord, j, j};
    if (i < n && byPid[i].id == id) key.record = byPid[i].record;
    for (; i < n && byPid[i].id == id; ++i) {
      if (keys != nullptr) keyOfRecord[byPid[i].record] = uint32_t(k);
    }
    while (j < n && byParent[j].id == id) ++j;
    key.kidEnd = j;
    if (keys != nullptr) keys[k] = key;
    ++k;
  }
  return k;
}

}  // namespace

bool Builder::Begin(uint32_t count) {
  os2::Layout layout;
  const size_t byPidAt = layout.Place<Pair>(count);
  const size_t byParentAt = layout.Place<Pair>(count);
  const size_t scratchAt = layout.Place<Pair>(count);
  const size_t keyOfRecordAt = layout.Place<uint32_t>(count);
  if (!space_.Allocate(layout)) return false;
  byPid_ = space_.At<Pair>(byPidAt);
  byParent_ = space_.At<Pair>(byParentAt);
  scratch_ = space_.At<Pair>(scratchAt);
  keyOfRecord_ = space_.At<uint32_t>(keyOfRecordAt);
  count_ = count;
  return true;
}

bool Builder::Finish(PidIndex* index) {
  SortById(byPid_, scratch_, count_);
  SortById(byParent_, scratch_, count_);
  const uint64_t keyCount = WalkIds(byPid_, byParent_, count_, nullptr, nullptr);
  if (keyCount > kMostKeys) return false;
  os2::Layout layout;
  layout.Place<Key>(size_t(keyCount));  // at offset 0, so the block is freed through `keys`
  const size_t childrenAt = layout.Place<Key>(count_);
  os2::Array<unsigned char> block;
  if (!block.Allocate(layout.size())) return false;
  Key* keys = reinterpret_cast<Key*>(block.get());
  Key* children = reinterpret_cast<Key*>(block.get() + childrenAt);
  WalkIds(byPid_, byParent_, count_, keys, keyOfRecord_);
  // The children follow the pairs sorted by parent: by parent id, and the
  // children of one parent in the list's order.
  for (uint32_t p = 0; p < count_; ++p) children[p] = keys[keyOfRecord_[byParent_[p].record]];
  block.Release();
  *index = PidIndex{keys, uint32_t(keyCount), children, count_};
  return true;
}

const Key* FindKey(const PidIndex& index, uint32_t pid) {
  const Key* first = index.keys;
  const Key* end = first + index.keyCount;
  const Key* key =
      std::lower_bound(first, end, pid, [](const Key& k, uint32_t id) { return k.pid < id; });
  return key != end && key->pid == pid ? key : nullptr;
}

uint32_t FirstRecordOf(const PidIndex& index, uint32_t pid) {
  const Key* key = FindKey(index, pid);
  return key != nullptr ? key->record : kNoRecord;
}

void ReleasePidIndex(PidIndex* index) {
  os2::MemFree(index->keys);
  *index = PidIndex{};
}

}  // namespace denlo::pidindex
