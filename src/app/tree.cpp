// SPDX-License-Identifier: MIT
// The process tree builder. The depth-first visit keeps its levels on an
// explicit stack, so that no source, however deep, can exhaust the call
// stack. Each level holds what one recursive call would hold: its own child
// list, its position in it, its room and the code of its last details query.
#include <cstdint>
#include <new>
#include <utility>

#include "base.h"
#include "console.h"
#include "owners.h"
#include "procsrc.h"
#include "app.h"
#include "path_set.h"

namespace denlo::app {
using namespace os2;
using namespace procsrc;

namespace {

constexpr ULONG kLocalLevels = 64;  // paths this long need no heap and no path set

struct Level {
  os2::Array<ULONG> pids;      // this level's children, in the source's order
  TreeEntry* entry = nullptr;  // the entry of the children's parent, nullptr at the top
  ULONG count = 0;
  ULONG next = 0;              // the next child to visit
  ULONG room = 0;              // entries this level may still fill itself
  ULONG pid = 0;               // the children's parent id
  ULONG depth = 0;             // depth of the children
  APIRET rc = NO_ERROR;        // code of this level's last details query
};

// Makes `level` the one for the children of `pid`. A level past the path
// holds no child list (PopLevel gave it back), so it has none yet.
void EnterLevel(Level* level, ULONG room, TreeEntry* entry, ULONG pid, ULONG depth) {
  level->entry = entry;
  level->count = 0;
  level->next = 0;
  level->room = room;
  level->pid = pid;
  level->depth = depth;
  level->rc = NO_ERROR;
}

// The levels, once the path outgrows `local`: one block of the heap, whose
// levels are made as the path first reaches them, so that only the part
// of the block a path took is ever written.
class HeapLevels {
 public:
  HeapLevels() = default;
  HeapLevels(const HeapLevels&) = delete;
  HeapLevels& operator=(const HeapLevels&) = delete;
  ~HeapLevels() { Destroy(); }

  // Replaces the block by one with room for `count` levels, the first
  // `used` moved there from `from`. Answers false when there is no memory;
  // nothing changes then.
  bool Grow(Level* from, ULONG used, size_t count) {
    if (count > SIZE_MAX / sizeof(Level)) return false;
    Level* items = static_cast<Level*>(MemAlloc(count * sizeof(Level)));
    if (items == nullptr) return false;
    for (ULONG i = 0; i < used; ++i) new (&items[i]) Level(std::move(from[i]));
    Destroy();
    items_ = items;
    made_ = used;
    return true;
  }
  Level* get() const { return items_; }
  // The level at `i`, at most one past the last made; made when it is new.
  Level* At(size_t i) {
    if (i == made_) new (&items_[made_++]) Level();
    return &items_[i];
  }

 private:
  void Destroy() {
    for (size_t i = 0; i < made_; ++i) items_[i].~Level();
    MemFree(items_);
  }

  Level* items_ = nullptr;
  size_t made_ = 0;  // the levels made, from the first
};

// Each level owns its child list, and the walk owns the levels, those past
// `local` on the heap. It also owns the path set (path_set.h), which
// answers whether a pid is on the path once the path is longer than
// kLocalLevels and searching the levels would be slow. Whatever ends the
// walk, all of these are given back when it goes.
struct Walk {
  Walk(void* source, TreeEntry** at, ULONG room, const char* only)
      : status(source), cursor(at), end(*at + room), filter(only) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void* status;
  TreeEntry** cursor;
  TreeEntry* end;      // one past the last entry that may be filled
  const char* filter;  // nullptr: no filtering
  Level* levels = local;  // `local` until the path outgrows it
  ULONG used = 0;
  ULONG capacity = kLocalLevels;
  PathSet path;
  HeapLevels heapLevels;
  Level local[kLocalLevels];
};

// A path never holds more pids than there are entries to fill, plus the
// top's.
bool CreatePathSet(Walk* walk) {
  const uint64_t longest = uint64_t(walk->end - *walk->cursor) + walk->used + 1;
  if (!walk->path.Open(longest)) return false;
  for (ULONG i = 0; i < walk->used; ++i) walk->path.Push(walk->levels[i].pid);
  return true;
}

bool OnPath(const Walk* walk, ULONG pid) {
  if (walk->path.IsOpen()) return walk->path.Holds(pid);
  for (ULONG i = 0; i < walk->used; ++i) {
    if (walk->levels[i].pid == pid) return true;
  }
  return false;
}

bool GrowLevels(Walk* walk) {
  if (!walk->heapLevels.Grow(walk->levels, walk->used, size_t(walk->capacity) * 2)) return false;
  walk->levels = walk->heapLevels.get();
  walk->capacity *= 2;
  return true;
}

// Counts, allocates and fills the level's child list. The level holds a
// list only when it has children. A source reads the all-ones id as "every
// process", so a process with that id is never asked for its children and
// is taken to have none.
APIRET OpenLevel(void* status, Level* level) {
  if (level->pid == kAllProcesses) return NO_ERROR;
  ULONG count = 0;
  APIRET rc = EnumChildProcesses(status, level->pid, nullptr, &count);
  if (rc != NO_ERROR || count == 0) return rc;
  os2::Array<ULONG> pids;
  if (!pids.Allocate(count)) return ERROR_NOT_ENOUGH_MEMORY;
  const ULONG capacity = count;
  rc = EnumChildProcesses(status, level->pid, pids.get(), &count);
  if (rc != NO_ERROR || count == 0) return rc;
  level->count = count < capacity ? count : capacity;
  level->pids = std::move(pids);
  return NO_ERROR;
}

// The level's child list goes at once, so that a long path that was left
// holds no memory.
void PopLevel(Walk* walk) {
  walk->levels[walk->used - 1].pids.Reset();
  if (walk->path.IsOpen()) walk->path.Pop();
  --walk->used;
}

// Whether `filter` occurs in the path, ASCII letters compared without case.
bool PathContains(const char* fullName, const char* filter) {
  return base::ContainsIgnoringAsciiCase(fullName, kProcessNameSize, filter);
}

// The selected and matched flag of a new child. A child whose path matches
// also selects its ancestors; the child of a matched entry is matched too.
ULONG DecideFlag(const Walk* walk, TreeEntry* parent, const ProcessDetails* details) {
  if (walk->filter == nullptr) return 1;
  ULONG flag = 0;
  if (PathContains(details->fullName, walk->filter)) {
    flag = 1;
    // An entry already selected has all its ancestors selected as well, so
    // the climb stops there.
    for (TreeEntry* e = parent; e != nullptr && e->selected == 0; e = e->parent) e->selected = 1;
  }
  if (parent != nullptr && parent->matched != 0) flag = 1;
  return flag;
}

// Goes one level down for the children of `entry`. When a source's parent
// links form a loop, a pid can come up that is already on the path. It is
// listed where it is met, but its children are not visited again. When
// there is no memory for the level, the whole walk ends with 8, because a
// tree cut short must not pass for a whole one. Any other failure to list
// the children leaves them out, as at every level below the top.
APIRET Descend(Walk* walk, ULONG room, TreeEntry* entry, ULONG pid, ULONG depth) {
  if (room == 0 || OnPath(walk, pid)) return NO_ERROR;
  if (walk->used == walk->capacity && !GrowLevels(walk)) return ERROR_NOT_ENOUGH_MEMORY;
  if (walk->used >= kLocalLevels && !walk->path.IsOpen() && !CreatePathSet(walk)) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  Level* level = walk->levels == walk->local ? &walk->local[walk->used]
                                             : walk->heapLevels.At(walk->used);
  EnterLevel(level, room, entry, pid, depth);
  const APIRET rc = OpenLevel(walk->status, level);
  if (rc != NO_ERROR || level->count == 0) return rc == ERROR_NOT_ENOUGH_MEMORY ? rc : NO_ERROR;
  ++walk->used;
  if (walk->path.IsOpen()) walk->path.Push(pid);
  return NO_ERROR;
}

// The details go straight into the next free entry, which becomes the
// child's only when the query succeeds. That is safe because a failed
// query leaves the record it was given untouched, in either source.
// Answers what Descend answers.
APIRET VisitNextChild(Walk* walk) {
  Level* level = &walk->levels[walk->used - 1];
  const ULONG pid = level->pids[level->next++];
  TreeEntry* entry = *walk->cursor;
  level->rc = GetProcessDetails(walk->status, pid, &entry->details, nullptr);
  if (level->rc != NO_ERROR) {
    console::PrintOutput("Error quering process details for pid %u\n", unsigned(pid));
    return NO_ERROR;
  }
  const ULONG flag = DecideFlag(walk, level->entry, &entry->details);
  ++*walk->cursor;
  LinkProcessName(&entry->details);
  entry->depth = level->depth;
  entry->selected = flag;
  entry->matched = flag;
  entry->parent = level->entry;
  --level->room;
  return Descend(walk, level->room, entry, entry->details.pid, level->depth + 1);
}

}  // namespace

// A source with duplicate ids can reach more processes than the array
// holds. The walk then stops at the first entry that does not fit and
// answers 111. When there is no memory for a child list, the levels or the
// path set, the walk stops where it is with 8. In both cases the entries
// filled so far stay.
APIRET BuildProcessTree(void* status, TreeEntry** cursor, ULONG room, TreeEntry* parent,
                        ULONG parentPid, ULONG depth, const char* filter) {
  if (cursor == nullptr || *cursor == nullptr || room == 0) return ERROR_INVALID_PARAMETER;
  Walk walk(status, cursor, room, (filter != nullptr && filter[0] != '\0') ? filter : nullptr);
  EnterLevel(&walk.local[0], room, parent, parentPid, depth);
  const APIRET rc = OpenLevel(status, &walk.local[0]);
  if (rc != NO_ERROR || walk.local[0].count == 0) return rc;
  walk.used = 1;
  for (;;) {
    const Level* level = &walk.levels[walk.used - 1];
    if (level->next == level->count) {
      const APIRET levelRc = level->rc;
      PopLevel(&walk);
      if (walk.used == 0) return levelRc;
      continue;
    }
    if (*walk.cursor == walk.end) return ERROR_BUFFER_OVERFLOW;
    if (VisitNextChild(&walk) != NO_ERROR) return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace denlo::app
