// SPDX-License-Identifier: MIT
// The pids on the tree builder's current path, once the path is too long
// to be searched level by level. It tells whether a pid is on the path,
// while the path grows and shrinks at its end.
//
// It is a crit-bit tree. A lookup tests each of the 32 bits of a pid at
// most once, so no choice of ids can make it slower. A hash set would let a
// dump's ids pile into one chain (bench/run, the row "READ of a chain of
// 100,000, dual ids / random ids"). The path is a stack, so the last pid to
// arrive is the first to leave. Since the tree's shape depends only on the
// pids it holds, each arrival keeps the one link it changed, and leaving
// puts that link back. The set takes one node for each pid the path may
// hold, all at once.
#pragma once

#include <cstdint>

#include "owners.h"

namespace denlo::app {

class PathSet {
 public:
  PathSet() = default;
  // The nodes point at one another and at the root, so the set stays where
  // it is made.
  PathSet(const PathSet&) = delete;
  PathSet& operator=(const PathSet&) = delete;

  // Makes an empty set with room for a path of `most` pids. Returns false
  // when there is no memory for it, or when `most` is more than the set can
  // tell apart (2^31 pids).
  bool Open(std::uint64_t most);
  bool IsOpen() const { return nodes_.get() != nullptr; }
  bool Holds(std::uint32_t pid) const;
  // `pid` joins the end of the path. It must not be on the path yet, and the
  // path must be shorter than the room given to Open.
  void Push(std::uint32_t pid);
  // The last pid to join leaves. The path must not be empty.
  void Pop();

 private:
  struct Node {
    std::uint32_t pid;
    std::uint32_t bit;       // the highest bit in which the two subtrees differ, as a mask
    std::uint32_t child[2];  // by that bit of a pid: a node, or kLeaf | the node of a pid
    std::uint32_t* link;     // the link this arrival changed, and what it held before
    std::uint32_t before;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr std::uint32_t kLeaf = 0x80000000;  // tags a link to a pid rather than to a node

  std::uint32_t Closest(std::uint32_t pid) const;

  os2::Array<Node> nodes_;  // one per pid on the path, in the path's order
  std::uint32_t used_ = 0;
  std::uint32_t root_ = kEmpty;
};

}  // namespace denlo::app
