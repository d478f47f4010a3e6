// SPDX-License-Identifier: MIT
// A program over the installed toolkit that needs every thread record: one
// snapshot, then one line per process in walk order, its pid and the number
// of its threads ("PID THREADS", as floor_live --all-threads prints them),
// in one write. bench/run builds it against the toolkit it installs.
#include <denlo/proc.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  denlo::StatusSnapshot* snapshot = nullptr;
  std::uint32_t rc = denlo::CreateStatusSnapshot(&snapshot, 0);
  std::uint32_t count = 0;
  if (rc == denlo::kNoError) rc = denlo::EnumChildPids(snapshot, denlo::kAnyParent, nullptr, &count);
  std::vector<std::uint32_t> pids(count + 1);
  if (rc == denlo::kNoError) {
    rc = denlo::EnumChildPids(snapshot, denlo::kAnyParent, pids.data(), &count);
  }
  std::string out;
  for (std::uint32_t i = 0; rc == denlo::kNoError && i < count; ++i) {
    std::uint32_t threads = 0;
    rc = denlo::QueryThreadList(snapshot, pids[i], nullptr, &threads);
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%u %u\n", unsigned(pids[i]), unsigned(threads));
    out.append(line, std::size_t(n));
  }
  if (snapshot != nullptr) denlo::DestroyStatusSnapshot(snapshot);
  if (rc != denlo::kNoError) {
    std::fprintf(stderr, "snapshot_threads: code %u\n", unsigned(rc));
    return 1;
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 2;
}
