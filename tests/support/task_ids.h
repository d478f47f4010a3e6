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
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[4096] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* field = read ? std::strrchr(line, ')') : nullptr;  // the name may hold anything
    for (int n = 2; field != nullptr && n < 9; ++n) field = std::strchr(field + 1, ' ');
    if (field != nullptr && (std::strtoul(field + 1, nullptr, 10) & kExiting) == 0) live.insert(tid);
  }
  return live;
}

}  // namespace taskids
