// SPDX-License-Identifier: MIT
// The denlo command: the driver and the process tree builder, which turns
// the flat process source into a depth-first array.
#pragma once

#include "os2.h"
#include "denlo/process_details.h"

namespace denlo::app {
using os2::APIRET;
using os2::ULONG;

struct TreeEntry {
  ULONG selected;  // printed
  ULONG matched;   // the process or an ancestor matched the filter
  ULONG depth;     // 0 for the children of process 0
  ProcessDetails details;
  TreeEntry* parent;  // the parent's entry, nullptr at depth 0
};

[[nodiscard]] APIRET BuildProcessTree(void* status, TreeEntry** cursor, ULONG room,
                                      TreeEntry* parent, ULONG parentPid, ULONG depth,
                                      const char* filter);

// One line of the listing, buffered: exactly what "%04x %-3s %*s%s\n"
// gives for the pid, SessionTypeName of the session type, depth * 4, " " and
// the name (fullName, or processName when that is empty) made printable.
void PrintListingLine(const TreeEntry* entry);

// Runs the whole command: the argument, the messages, the process status,
// the tree and the listing. Returns the exit code; the DUMP and LIST modes
// end the process instead.
int DenloMain(int argc, char** argv);

}  // namespace denlo::app
