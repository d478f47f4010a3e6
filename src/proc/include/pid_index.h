// SPDX-License-Identifier: MIT
// The one index of process ids, over a list of records in a given order.
// For any id it finds the first record that has it, and the records whose
// parent it is, in the list's order. The snapshot indexes its copy of the
// process status with it (in walk order), and the dump source indexes the
// records of a dump file (in file order). It is not installed: the
// program's process source uses it beside the toolkit.
//
// The index sorts and never hashes, because the ids come from outside. A
// dump file may hold any 32-bit ids, and even live ids can be steered by
// whoever starts processes. For any hash table some choice of ids puts
// them all in one chain, and a lookup then walks over every record. With
// a hash table, READ of 100,000 records whose ids were chosen that way
// took 14 s, against 0.4 s with random ids (bench/run, the row "READ of
// 100,000 processes, inverse ids / random ids"). A sorted index costs the
// same whatever the ids are:
// - building it sorts the (id, record) pairs twice, by id and by parent id,
//   with a radix sort that makes four passes of one byte each over them:
//   time in proportion to the record count, never more;
// - a lookup is a binary search over the distinct ids: 32 steps at most,
//   for any ids;
// - the children of an id stand side by side in one list, so listing them
//   costs one lookup and then one step per child.
// Memory: 16 bytes per distinct id and 16 per record, in one block, and 28
// bytes per record more while it is built.
#pragma once

#include <cstdint>

#include "owners.h"

namespace denlo::pidindex {

constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;  // the id is only some record's parent

// One distinct id: the id of a record, or the parent id of one, or both.
struct Key {
  std::uint32_t pid;
  std::uint32_t record;    // its first record in the list's order, or kNoRecord
  std::uint32_t kidStart;  // its children are children[kidStart] to children[kidEnd - 1]
  std::uint32_t kidEnd;
};
static_assert(sizeof(Key) == 16, "a key is four 32-bit numbers");

// A built index, or the empty one when zeroed. It is a plain record because
// the snapshot, which is a plain record itself, holds one. ReleasePidIndex
// gives its memory back.
struct PidIndex {
  Key* keys;  // ascending by id; the start of the one block that holds both arrays
  std::uint32_t keyCount;
  // One entry per record: a copy of its id's key. The children of one
  // parent stand together, in the list's order, and the parents follow in
  // ascending id; a parent's key says where its children are. Because the
  // entries are copies, a walk down the tree finds each child's record and
  // the place of the child's own children right in this list, without a
  // search.
  Key* children;
  std::uint32_t recordCount;
};

// Collects the ids of the records and builds the index from them. Its
// memory is its own and given back when it goes, built or not.
class Builder {
 public:
  struct Pair {
    std::uint32_t id;
    std::uint32_t record;
  };
  static_assert(sizeof(Pair) == 8, "a pair is two 32-bit numbers");

  // Makes room for `count` records; false when there is no memory for it.
  bool Begin(std::uint32_t count);
  // Notes the ids of record `record`, which is below the count given to
  // Begin. Every record is noted once, in any order.
  void Note(std::uint32_t record, std::uint32_t pid, std::uint32_t parentPid) {
    byPid_[record] = Pair{pid, record};
    byParent_[record] = Pair{parentPid, record};
  }
  // Builds the index of the records noted into *index, which is
  // overwritten without being released. False when there is no memory for
  // it; *index is then untouched.
  bool Finish(PidIndex* index);

 private:
  os2::Block space_;
  Pair* byPid_ = nullptr;
  Pair* byParent_ = nullptr;
  Pair* scratch_ = nullptr;
  std::uint32_t* keyOfRecord_ = nullptr;
  std::uint32_t count_ = 0;
};

// The key of `pid`, or nullptr when no record has it as its id or as its
// parent id.
const Key* FindKey(const PidIndex& index, std::uint32_t pid);

// The first record (in the list's order) whose id is `pid`, or kNoRecord.
std::uint32_t FirstRecordOf(const PidIndex& index, std::uint32_t pid);

// Gives the index's memory back and leaves it empty.
void ReleasePidIndex(PidIndex* index);

}  // namespace denlo::pidindex
