// SPDX-License-Identifier: MIT
// The walk that the tree builder makes over a loaded dump, worked out from
// the dump's index alone, before the builder asks its first question. The
// process source answers the builder's questions in that order without a
// search, and fetches the records of the steps ahead meanwhile. Shared by
// the files of the process source only.
#pragma once

#include <cstdint>

#include "pid_index.h"

namespace denlo::procsrc {

// One step: a process visited, as a place in the index's list of children
// (the child's key there, which also names the record that the builder's
// details query copies: the first of that pid).
struct WalkStep {
  std::uint32_t child;
};
static_assert(sizeof(WalkStep) == 4, "one 32-bit number");

// Works out the steps of the builder's depth-first walk from process 0, by
// the builder's rules: children in the index's order; a process already on
// the path, or with the all-ones id, is visited but not entered; no more
// than `count` steps. *walk (from MemAlloc, the caller's to free; nullptr
// for none) and *steps receive them. False when there is no memory for it.
bool PlanDumpWalk(const pidindex::PidIndex& index, std::uint32_t count, WalkStep** walk,
                  std::uint32_t* steps);

}  // namespace denlo::procsrc
