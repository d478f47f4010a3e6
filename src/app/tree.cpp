// SPDX-License-Identifier: MIT
// The process tree builder. The depth-first visit keeps its levels on an
// explicit stack, so that no source, however deep, can exhaust the call stack;
// each level holds what one recursive call would: its own child list, its
// position in it, its room and the code of its last details query.
#include <cstring>

#include "procsrc.h"
#include "ufil4.h"
#include "app.h"

namespace denlo::app {
using namespace procsrc;

namespace {

constexpr ULONG kLocalLevels = 64;  // paths this long need no heap and no path set

struct Level {
  ULONG* pids;       // this level's children, in the source's order
  ULONG count;
  ULONG next;        // the next child to visit
  ULONG room;        // entries this level may still fill itself
  TreeEntry* entry;  // the entry of the children's parent, nullptr at the top
  ULONG pid;         // the children's parent id
  ULONG depth;       // depth of the children
  APIRET rc;         // code of this level's last details query
};

// The pids on the current path, for the paths longer than kLocalLevels:
// open addressing with linear probing; a slot holds pid + 1, 0 when free.
struct PathSet {
  uint64_t* slots;
  ULONG bits;
};

struct Walk {
  void* status;
  TreeEntry** cursor;
  TreeEntry* end;      // one past the last entry that may be filled
  const char* filter;  // nullptr: no filtering
  Level* levels;       // `local` until the path outgrows it
  ULONG used;
  ULONG capacity;
  PathSet path;
  Level local[kLocalLevels];
};

constexpr uint64_t kPathHashMultiplier = 0x9E3779B97F4A7C15ull;

ULONG PathHome(const PathSet* set, uint64_t key) {
  return ULONG((key * kPathHashMultiplier) >> (64 - set->bits));
}

ULONG PathMask(const PathSet* set) { return (ULONG(1) << set->bits) - 1; }

ULONG PathFind(const PathSet* set, ULONG pid) {
  const uint64_t key = uint64_t(pid) + 1;
  ULONG i = PathHome(set, key);
  while (set->slots[i] != 0 && set->slots[i] != key) i = (i + 1) & PathMask(set);
  return i;
}

void PathInsert(PathSet* set, ULONG pid) { set->slots[PathFind(set, pid)] = uint64_t(pid) + 1; }

// Pids leave in the reverse order of their arrival (the path is a stack), so
// no key still present was placed beyond the slot of the one that leaves, and
// clearing that slot keeps every probe run whole.
void PathErase(PathSet* set, ULONG pid) { set->slots[PathFind(set, pid)] = 0; }

// A path never holds more pids than entries can be filled, plus the top's.
bool CreatePathSet(Walk* walk) {
  const uint64_t longest = uint64_t(walk->end - *walk->cursor) + walk->used + 1;
  ULONG bits = 8;
  while (bits < 31 && (uint64_t(1) << bits) < longest * 2) ++bits;
  const size_t bytes = (size_t(1) << bits) * sizeof(uint64_t);
  walk->path.slots = static_cast<uint64_t*>(MemAlloc(bytes));
  if (walk->path.slots == nullptr) return false;
  std::memset(walk->path.slots, 0, bytes);
  walk->path.bits = bits;
  for (ULONG i = 0; i < walk->used; ++i) PathInsert(&walk->path, walk->levels[i].pid);
  return true;
}

bool OnPath(const Walk* walk, ULONG pid) {
  if (walk->path.slots != nullptr) return walk->path.slots[PathFind(&walk->path, pid)] != 0;
  for (ULONG i = 0; i < walk->used; ++i) {
    if (walk->levels[i].pid == pid) return true;
  }
  return false;
}

bool GrowLevels(Walk* walk) {
  const ULONG capacity = walk->capacity * 2;
  Level* levels = static_cast<Level*>(MemAlloc(size_t(capacity) * sizeof(Level)));
  if (levels == nullptr) return false;
  std::memcpy(levels, walk->levels, size_t(walk->used) * sizeof(Level));
  if (walk->levels != walk->local) MemFree(walk->levels);
  walk->levels = levels;
  walk->capacity = capacity;
  return true;
}

// Counts, allocates and fills the level's child list.
APIRET OpenLevel(void* status, Level* level) {
  ULONG count = 0;
  APIRET rc = EnumChildProcesses(status, level->pid, nullptr, &count);
  if (rc != NO_ERROR || count == 0) return rc;
  ULONG* pids = static_cast<ULONG*>(MemAlloc(size_t(count) * sizeof(ULONG)));
  if (pids == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const ULONG capacity = count;
  rc = EnumChildProcesses(status, level->pid, pids, &count);
  if (rc != NO_ERROR) {
    MemFree(pids);
    return rc;
  }
  level->pids = pids;
  level->count = count < capacity ? count : capacity;
  return NO_ERROR;
}

void PopLevel(Walk* walk) {
  Level* level = &walk->levels[walk->used - 1];
  MemFree(level->pids);
  if (walk->path.slots != nullptr) PathErase(&walk->path, level->pid);
  --walk->used;
}

void EndWalk(Walk* walk) {
  while (walk->used > 0) PopLevel(walk);
  if (walk->levels != walk->local) MemFree(walk->levels);
  MemFree(walk->path.slots);
}

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Whether `filter` occurs in the path, ASCII letters compared without case.
bool PathContains(const char* fullName, const char* filter) {
  for (uint32_t start = 0; start < kProcessNameSize && fullName[start] != '\0'; ++start) {
    uint32_t n = 0;
    while (filter[n] != '\0' && start + n < kProcessNameSize &&
           FoldAscii(fullName[start + n]) == FoldAscii(filter[n])) {
      ++n;
    }
    if (filter[n] == '\0') return true;
  }
  return false;
}

// The selected/matched flag of a new child; a match selects the ancestors.
ULONG DecideFlag(const Walk* walk, TreeEntry* parent, const ProcessDetails* details) {
  if (walk->filter == nullptr) return 1;
  ULONG flag = 0;
  if (PathContains(details->fullName, walk->filter)) {
    flag = 1;
    // An entry already selected has all its ancestors selected as well.
    for (TreeEntry* e = parent; e != nullptr && e->selected == 0; e = e->parent) e->selected = 1;
  }
  if (parent != nullptr && parent->matched != 0) flag = 1;
  return flag;
}

// Goes one level down for the children of `entry`. A pid that is already on
// the path (a source whose parent links loop) is listed where it is met, but
// its children are not visited again.
void Descend(Walk* walk, ULONG room, TreeEntry* entry, ULONG pid, ULONG depth) {
  if (room == 0 || OnPath(walk, pid)) return;
  if (walk->used == walk->capacity && !GrowLevels(walk)) return;
  if (walk->used >= kLocalLevels && walk->path.slots == nullptr && !CreatePathSet(walk)) return;
  Level* level = &walk->levels[walk->used];
  *level = Level{nullptr, 0, 0, room, entry, pid, depth, NO_ERROR};
  if (OpenLevel(walk->status, level) != NO_ERROR || level->count == 0) {
    MemFree(level->pids);
    return;
  }
  ++walk->used;
  if (walk->path.slots != nullptr) PathInsert(&walk->path, pid);
}

void VisitNextChild(Walk* walk) {
  Level* level = &walk->levels[walk->used - 1];
  const ULONG pid = level->pids[level->next++];
  ProcessDetails details;
  level->rc = GetProcessDetails(walk->status, pid, &details, nullptr);
  if (level->rc != NO_ERROR) {
    ufil4::PrintOutput("Error quering process details for pid %u\n", unsigned(pid));
    return;
  }
  const ULONG flag = DecideFlag(walk, level->entry, &details);
  TreeEntry* entry = (*walk->cursor)++;
  std::memcpy(&entry->details, &details, sizeof(details));
  LinkProcessName(&entry->details);
  entry->depth = level->depth;
  entry->selected = flag;
  entry->matched = flag;
  entry->parent = level->entry;
  --level->room;
  Descend(walk, level->room, entry, details.pid, level->depth + 1);
}

}  // namespace

// A source with duplicate ids or a record for process 0 can reach more
// processes than the array holds: the walk then stops at the first entry that
// does not fit and answers 111.
APIRET BuildProcessTree(void* status, TreeEntry** cursor, ULONG room, TreeEntry* parent,
                        ULONG parentPid, ULONG depth, const char* filter) {
  if (cursor == nullptr || *cursor == nullptr || room == 0) return ERROR_INVALID_PARAMETER;
  Walk walk;
  walk.status = status;
  walk.cursor = cursor;
  walk.end = *cursor + room;
  walk.filter = (filter != nullptr && filter[0] != '\0') ? filter : nullptr;
  walk.levels = walk.local;
  walk.used = 0;
  walk.capacity = kLocalLevels;
  walk.path = PathSet{nullptr, 0};
  walk.local[0] = Level{nullptr, 0, 0, room, parent, parentPid, depth, NO_ERROR};
  const APIRET rc = OpenLevel(status, &walk.local[0]);
  if (rc != NO_ERROR || walk.local[0].count == 0) {
    MemFree(walk.local[0].pids);
    return rc;
  }
  walk.used = 1;
  for (;;) {
    const Level* level = &walk.levels[walk.used - 1];
    if (level->next == level->count) {
      const APIRET levelRc = level->rc;
      PopLevel(&walk);
      if (walk.used == 0) {
        EndWalk(&walk);
        return levelRc;
      }
      continue;
    }
    if (*walk.cursor == walk.end) {
      EndWalk(&walk);
      return ERROR_BUFFER_OVERFLOW;
    }
    VisitNextChild(&walk);
  }
}

}  // namespace denlo::app
