// SPDX-License-Identifier: MIT
// The path set of the tree builder: a crit-bit tree over the pids on the
// path, undone in the order it was built.
#include "path_set.h"

namespace denlo::app {

namespace {

constexpr std::uint32_t kHighestBit = 0x80000000;

std::uint32_t Side(std::uint32_t pid, std::uint32_t bit) { return (pid & bit) != 0 ? 1 : 0; }

}  // namespace

bool PathSet::Open(std::uint64_t most) {
  if (most >= kLeaf || !nodes_.Allocate(size_t(most))) return false;
  used_ = 0;
  root_ = kEmpty;
  return true;
}

// The pid of the leaf that a search for `pid` ends in (the set is not empty).
std::uint32_t PathSet::Closest(std::uint32_t pid) const {
  std::uint32_t at = root_;
  while ((at & kLeaf) == 0) at = nodes_[at].child[Side(pid, nodes_[at].bit)];
  return nodes_[at & ~kLeaf].pid;
}

bool PathSet::Holds(std::uint32_t pid) const { return root_ != kEmpty && Closest(pid) == pid; }

void PathSet::Push(std::uint32_t pid) {
  const std::uint32_t self = used_++;
  Node* node = &nodes_[self];
  node->pid = pid;
  node->link = &root_;
  node->before = root_;
  if (root_ == kEmpty) {
    root_ = self | kLeaf;
    return;
  }
  const std::uint32_t differ = pid ^ Closest(pid);
  std::uint32_t bit = kHighestBit;
  while ((differ & bit) == 0) bit >>= 1;
  // Above the new node every test is of a higher bit.
  while ((*node->link & kLeaf) == 0 && nodes_[*node->link].bit > bit) {
    Node* above = &nodes_[*node->link];
    node->link = &above->child[Side(pid, above->bit)];
  }
  node->before = *node->link;
  node->bit = bit;
  node->child[Side(pid, bit)] = self | kLeaf;
  node->child[1 - Side(pid, bit)] = node->before;
  *node->link = self;
}

void PathSet::Pop() {
  const Node* node = &nodes_[--used_];
  *node->link = node->before;
}

}  // namespace denlo::app
