// SPDX-License-Identifier: MIT
// A plain recursive tree builder over a list of processes, written from the
// tree's rules alone, for the fuzz targets to hold the program's builder
// against: the children of 0 first, depth-first, children in the source's
// order; a details query that fails prints its line and leaves the child
// out; with a filter a match selects itself, its ancestors and its
// descendants; a pid already on the path is listed but not entered again;
// the all-ones id is never entered; the walk stops with 111 at the first
// entry that does not fit.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "denlo/process_details.h"

namespace treemodel {

struct Process {
  uint32_t pid;
  uint32_t parentPid;
  denlo::ProcessDetails details;  // what a details query for its pid answers
  uint32_t detailsRc;             // and with which code
};

struct Source {
  std::vector<Process> processes;  // every process, in the source's order
  uint32_t noChildrenRc;           // the code of a child count of 0 (dump 0, live 2)
};

struct Entry {
  const denlo::ProcessDetails* details;
  uint32_t depth;
  bool selected;
  bool matched;
  long parent;  // index of the parent's entry, -1 at the top
};

struct Result {
  std::vector<Entry> entries;
  std::vector<uint32_t> failedPids;  // in the order their lines are printed
  uint32_t rc;
};

constexpr uint32_t kEveryProcess = 0xFFFFFFFF;

inline std::string Folded(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  return text;
}

struct Walk {
  const Source* source;
  size_t capacity;
  std::string filter;  // folded; empty: no filtering
  std::vector<uint32_t> path;
  Result result;
  bool full;
};

inline const Process* FirstWithPid(const Source& source, uint32_t pid) {
  for (const Process& p : source.processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

inline bool Matches(const Walk& w, const denlo::ProcessDetails& d) {
  const std::string path(d.fullName, strnlen(d.fullName, sizeof d.fullName));
  return !path.empty() && Folded(path).find(w.filter) != std::string::npos;
}

inline void AddChild(Walk* w, long parent, uint32_t depth, const Process& child) {
  std::vector<Entry>& entries = w->result.entries;
  bool flag = w->filter.empty();
  if (!flag && Matches(*w, child.details)) {
    flag = true;
    for (long e = parent; e >= 0; e = entries[size_t(e)].parent) entries[size_t(e)].selected = true;
  }
  if (parent >= 0 && entries[size_t(parent)].matched) flag = true;
  entries.push_back(Entry{&child.details, depth, flag, flag, parent});
}

inline uint32_t VisitChildren(Walk* w, long parent, uint32_t pid, uint32_t depth, size_t room) {
  if (pid == kEveryProcess) return 0;
  std::vector<uint32_t> children;
  for (const Process& p : w->source->processes) {
    if (p.parentPid == pid) children.push_back(p.pid);
  }
  if (children.empty()) return w->source->noChildrenRc;
  uint32_t rc = 0;
  for (uint32_t childPid : children) {
    if (w->result.entries.size() == w->capacity) {
      w->full = true;
      return 111;
    }
    const Process* child = FirstWithPid(*w->source, childPid);
    rc = child->detailsRc;
    if (rc != 0) {
      w->result.failedPids.push_back(childPid);
      continue;
    }
    AddChild(w, parent, depth, *child);
    --room;
    const long self = long(w->result.entries.size() - 1);
    bool onPath = false;
    for (uint32_t p : w->path) onPath = onPath || p == childPid;
    if (room == 0 || onPath) continue;
    w->path.push_back(childPid);
    VisitChildren(w, self, childPid, depth + 1, room);
    w->path.pop_back();
    if (w->full) return 111;
  }
  return rc;
}

// The tree of `source` in an array of `capacity` entries, from process 0.
inline Result Build(const Source& source, size_t capacity, const std::string& filter) {
  Walk w = {&source, capacity, Folded(filter), {0}, {}, false};
  w.result.rc = capacity == 0 ? 87 : VisitChildren(&w, -1, 0, 0, capacity);
  return w.result;
}

}  // namespace treemodel
