// SPDX-License-Identifier: MIT
// The builder's walk over a dump, worked out from the index.
#include "dump_walk.h"

#include <cstring>

#include "owners.h"
#include "procsrc.h"

namespace denlo::procsrc {

namespace {

constexpr std::uint32_t kFirstLevels = 64;  // grown as the walk goes deeper

// The children of one key that are still to be walked, as places in the
// index's list of children; `first` names the key while it is on the path.
struct Level {
  std::uint32_t next;
  std::uint32_t end;
  std::uint32_t first;
};

// Each key with children has a list of its own, so the place where its
// list begins names it among them. The walk marks there which keys are on
// its path.
struct Planner {
  const pidindex::PidIndex& index;
  os2::Array<Level> levels;
  os2::Array<unsigned char> onPath;  // by the place where a key's children begin
  std::uint32_t depth;
};

bool Enter(Planner* p, const pidindex::Key& key) {
  if (p->depth + 1 == p->levels.size() && !p->levels.Grow(p->levels.size() * 2, p->levels.size())) {
    return false;
  }
  p->onPath[key.kidStart] = 1;
  p->levels[++p->depth] = Level{key.kidStart, key.kidEnd, key.kidStart};
  return true;
}

// The builder lists a child and goes down into it unless it has no
// children, its id means "every process" to the source, or it is on the
// path already.
bool Walk(Planner* p, std::uint32_t count, WalkStep* walk, std::uint32_t* steps) {
  for (;;) {
    Level* level = &p->levels[p->depth];
    if (level->next == level->end) {
      p->onPath[level->first] = 0;
      if (p->depth == 0) return true;
      --p->depth;
      continue;
    }
    if (*steps == count) return true;  // the builder's entries are used up
    const std::uint32_t place = level->next++;
    const pidindex::Key& key = p->index.children[place];
    walk[(*steps)++] = WalkStep{place};
    if (key.kidStart == key.kidEnd || key.pid == kAllProcesses || p->onPath[key.kidStart] != 0) {
      continue;
    }
    if (!Enter(p, key)) return false;
  }
}

}  // namespace

bool PlanDumpWalk(const pidindex::PidIndex& index, std::uint32_t count, WalkStep** walk,
                  std::uint32_t* steps) {
  *walk = nullptr;
  *steps = 0;
  const pidindex::Key* root = pidindex::FindKey(index, 0);
  if (root == nullptr || root->kidStart == root->kidEnd || count == 0) return true;
  Planner p = {index, {}, {}, 0};
  os2::Array<WalkStep> planned;
  if (!planned.Allocate(count) || !p.levels.Allocate(kFirstLevels) ||
      !p.onPath.Allocate(size_t(index.recordCount) + 1)) {
    return false;
  }
  std::memset(p.onPath.get(), 0, p.onPath.size());
  p.onPath[root->kidStart] = 1;
  p.levels[0] = Level{root->kidStart, root->kidEnd, root->kidStart};
  if (!Walk(&p, count, planned.get(), steps)) {
    *steps = 0;
    return false;
  }
  *walk = planned.Release();
  return true;
}

}  // namespace denlo::procsrc
