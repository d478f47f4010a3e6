// SPDX-License-Identifier: MIT
// The threads of a process as the kernel lists them, for tests that compare
// a scan's thread records and counts with the truth.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "process_ids.h"

namespace taskids {

// The thread ids in /proc/PID/task; empty when the process is gone.
inline std::set<std::uint32_t> TaskIds(int pid) {
  std::set<std::uint32_t> ids;
  DIR* task = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  for (dirent* entry = task != nullptr ? readdir(task) : nullptr; entry != nullptr;
       entry = readdir(task)) {
    if (entry->d_name[0] != '.') ids.insert(std::uint32_t(std::strtoul(entry->d_name, nullptr, 10)));
  }
  if (task != nullptr) closedir(task);
  return ids;
}

// The thread ids in /proc/PID/task of the threads that are not on their way
// out (the kernel's PF_EXITING, in field 9 of a thread's stat line): a
// thread that was joined a moment ago may still be listed while it ends,
// for as long as the system keeps it from running, and a scan leaves it out.
inline std::set<std::uint32_t> LiveTaskIds(int pid) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  std::set<std::uint32_t> live;
  for (std::uint32_t tid : TaskIds(pid)) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
    unsigned long long flags = 0;
    if (processids::StatField(path, 9, &flags) && (flags & kExiting) == 0) live.insert(tid);
  }
  return live;
}

}  // namespace taskids
