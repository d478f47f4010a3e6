// SPDX-License-Identifier: MIT
// The threads of a process as the kernel lists them, for tests that compare
// a scan's thread records and counts with the truth.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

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

}  // namespace taskids
