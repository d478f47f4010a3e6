// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os2test.h"
#include "pid_index.h"

using namespace denlo;
using namespace denlo::os2;
using pidindex::Key;
using pidindex::kNoRecord;
using pidindex::PidIndex;

namespace {

using Ids = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (pid, parent pid) per record

// The index of `records`, noted last record first so that the order of
// noting cannot stand in for the list's order.
bool Build(const Ids& records, PidIndex* index) {
  pidindex::Builder builder;
  if (!builder.Begin(std::uint32_t(records.size()))) return false;
  for (size_t i = records.size(); i-- > 0;) {
    builder.Note(std::uint32_t(i), records[i].first, records[i].second);
  }
  return builder.Finish(index);
}

Ids Family(std::uint32_t count, std::uint32_t (*id)(std::uint32_t)) {
  Ids records;
  for (std::uint32_t i = 1; i <= count; ++i) records.push_back({id(i), id(i / 3)});
  // Some pids met again at the end, under another parent.
  for (std::uint32_t i = 1; i <= count; i += 97) records.push_back({id(i), id(5)});
  return records;
}

const struct {
  const char* name;
  Ids records;
} kRows[] = {
    {"no records", {}},
    {"one record, its own parent", {{4, 4}}},
    {"a pid in three records, under two parents", {{9, 1}, {2, 9}, {9, 2}, {3, 9}, {9, 1}}},
    {"parents that are no record", {{5, 70}, {6, 70}, {7, 0}, {8, 0xFFFFFFFF}}},
    {"0 and all-ones as pids and parents", {{0, 0}, {0xFFFFFFFF, 0}, {1, 0xFFFFFFFF}, {0, 1}}},
    {"ids that differ in one byte of each place, falling",
     {{0xFF000000, 0},
      {0x01000000, 0},
      {0x00FF0000, 0x01000000},
      {0x00010000, 0x01000000},
      {0x0000FF00, 0x00010000},
      {0x00000100, 0x00010000},
      {0x000000FF, 0x00000100},
      {0x00000001, 0x00000100},
      {0x01010101, 0x000000FF}}},
    {"a loop of two and a chain into it", {{1, 2}, {2, 1}, {3, 2}, {4, 3}}},
    {"spread ids", Family(3000, [](std::uint32_t i) { return i * 7919u; })},
    {"multiples of the inverse of a hash multiplier",
     Family(3000, [](std::uint32_t i) { return i * 0x0E8B2F51u; })},
    {"multiples of a power of two", Family(3000, [](std::uint32_t i) { return i << 20; })},
    {"ids below all-ones", Family(3000, [](std::uint32_t i) { return 0xFFFFFFFEu - i; })},
    // Bytes that every id shares get no pass of the sort: three passes here.
    {"ids that share their second byte", Family(3000,
                                                [](std::uint32_t i) {
                                                  return (i & 0xFFu) | 0x5A00u | (i >> 8) << 16 |
                                                         (i % 3) << 24;
                                                })},
};

// Every id of the row and some that are not in it, against a plain walk
// over the records: the first record of a pid, its children in the list's
// order, each child with its own key.
TEST(PidIndex, AnswersAsAPlainWalkOverTheRecordsWhateverTheIds) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    PidIndex index = {};
    ASSERT_TRUE(Build(row.records, &index));
    std::vector<std::uint32_t> ids = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE};
    for (const auto& r : row.records) ids.insert(ids.end(), {r.first, r.second, r.first + 1});
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::uint32_t distinct = 0;
    for (std::uint32_t id : ids) {
      std::uint32_t first = kNoRecord;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> kids;  // (pid, record of its first)
      for (std::uint32_t i = 0; i < row.records.size(); ++i) {
        if (row.records[i].first == id && first == kNoRecord) first = i;
        if (row.records[i].second == id) kids.push_back({row.records[i].first, 0});
      }
      for (auto& kid : kids) {
        for (std::uint32_t i = 0; i < row.records.size(); ++i) {
          if (row.records[i].first == kid.first) {
            kid.second = i;
            break;
          }
        }
      }
      const bool known = first != kNoRecord || !kids.empty();
      distinct += known ? 1 : 0;
      EXPECT_EQ(pidindex::FirstRecordOf(index, id), first) << "id " << id;
      const Key* key = pidindex::FindKey(index, id);
      ASSERT_EQ(key != nullptr, known) << "id " << id;
      if (key == nullptr) continue;
      EXPECT_EQ(key->pid, id);
      EXPECT_EQ(key->record, first) << "id " << id;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;
      for (std::uint32_t at = key->kidStart; at < key->kidEnd; ++at) {
        const Key& child = index.children[at];
        listed.push_back({child.pid, child.record});
        // A child is its own key: what a walk down reads from the list.
        const Key* own = pidindex::FindKey(index, child.pid);
        ASSERT_NE(own, nullptr) << "child " << child.pid << " of " << id;
        EXPECT_EQ(child.kidStart, own->kidStart) << "child " << child.pid << " of " << id;
        EXPECT_EQ(child.kidEnd, own->kidEnd) << "child " << child.pid << " of " << id;
      }
      EXPECT_EQ(listed, kids) << "the children of " << id;
    }
    EXPECT_EQ(index.keyCount, distinct);
    EXPECT_EQ(index.recordCount, row.records.size());
    pidindex::ReleasePidIndex(&index);
    EXPECT_EQ(index.keys, nullptr);
    EXPECT_EQ(index.keyCount, 0u);
  }
}

// Whichever of the builder's allocations cannot be had, it answers false
// and the index asked for is as it was; with every one had, it builds.
TEST(PidIndex, MemoryThatCannotBeHadAnswersFalseAndLeavesTheIndexAsItWas) {
  const Ids records = {{1, 0}, {2, 1}, {3, 1}};
  bool built = false;
  for (unsigned long failing = 1; !built && failing <= 10; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    const unsigned long before = Os2TestAllocationCount();
    PidIndex index = {reinterpret_cast<Key*>(&index), 77, nullptr, 88};
    Os2TestFailAllocation(failing);
    built = Build(records, &index);
    Os2TestFailAllocation(0);
    if (built) {
      EXPECT_EQ(index.keyCount, 4u);
      EXPECT_LT(Os2TestAllocationCount() - before, failing) << "the failing one was not asked for";
      pidindex::ReleasePidIndex(&index);
      break;
    }
    EXPECT_EQ(index.keys, reinterpret_cast<Key*>(&index));
    EXPECT_EQ(index.keyCount, 77u);
    EXPECT_EQ(index.recordCount, 88u);
  }
  EXPECT_TRUE(built);
}

}  // namespace
