// SPDX-License-Identifier: MIT
// Process ids that a test can trust. The system gives an id again as soon
// as its process is reaped, within a second on a busy machine, so a test
// that asks about a process it ended either keeps the id (a zombie it has
// not reaped) or checks, by the start time, that the id still names the
// process it means.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace processids {

// Field `n` (3 and up) of the stat line at `path` as a number; false when
// the file or the field is not there.
inline bool StatField(const std::string& path, int n, unsigned long long* value) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* field = read ? std::strrchr(line, ')') : nullptr;  // the name may hold anything
  for (int at = 2; field != nullptr && at < n; ++at) field = std::strchr(field + 1, ' ');
  if (field == nullptr) return false;
  *value = std::strtoull(field + 1, nullptr, 10);
  return true;
}

// When process `pid` started (field 22 of its stat line, in clock ticks
// since boot); 0 when no process has the id.
inline unsigned long long StartTime(unsigned pid) {
  unsigned long long start = 0;
  return StatField("/proc/" + std::to_string(pid) + "/stat", 22, &start) ? start : 0;
}

// The start time of every process, by id.
inline std::map<unsigned, unsigned long long> StartTimes() {
  std::map<unsigned, unsigned long long> starts;
  DIR* proc = opendir("/proc");
  while (proc != nullptr) {
    const dirent* e = readdir(proc);
    if (e == nullptr) break;
    char* end = nullptr;
    const unsigned pid = unsigned(std::strtoul(e->d_name, &end, 10));
    if (pid == 0 || *end != '\0') continue;
    if (const unsigned long long start = StartTime(pid)) starts[pid] = start;
  }
  if (proc != nullptr) closedir(proc);
  return starts;
}

// Kills the child `pid` and waits until it has ended, without reaping it:
// as a zombie it keeps its id, which no other process can be given until
// the test reaps it (waitpid). False when it is no child of this process.
inline bool EndAndHold(pid_t pid) {
  siginfo_t info;
  return pid > 0 && kill(pid, SIGKILL) == 0 && waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0;
}

}  // namespace processids
