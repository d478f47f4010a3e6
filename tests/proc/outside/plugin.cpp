// SPDX-License-Identifier: MIT
// A plugin of someone else's over the shared toolkit: it takes a snapshot
// on whichever thread calls it, which leaves the toolkit's state for that
// thread behind.
#include <denlo/proc.h>

extern "C" int denlo_outside_use() {
  denlo::StatusSnapshot* snapshot = nullptr;
  const bool made = denlo::CreateStatusSnapshot(&snapshot, 0) == denlo::kNoError;
  const bool destroyed = denlo::DestroyStatusSnapshot(snapshot) == denlo::kNoError;
  return made && destroyed ? 0 : 1;
}
