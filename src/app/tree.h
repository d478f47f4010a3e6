// The process tree builder: the flat process source as a depth-first array.
#pragma once

#include "os2.h"
#include "process_details.h"

struct TreeEntry {
  ULONG selected;  // printed
  ULONG matched;   // the process or an ancestor matched the filter
  ULONG depth;     // 0 for the children of process 0
  ProcessDetails details;
  TreeEntry* parent;  // the parent's entry, nullptr at depth 0
};

APIRET BuildProcessTree(void* status, TreeEntry** cursor, ULONG room, TreeEntry* parent,
                        ULONG parentPid, ULONG depth, const char* filter);
