// SPDX-License-Identifier: MIT
// Shows the threads of one process and, with --end, asks it and all its
// descendants to end (SIGTERM).
//
//   toolkit_example PID [--end]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <denlo/proc.h>

namespace {

int ShowThreads(denlo::StatusSnapshot* snapshot, std::uint32_t pid) {
  std::uint32_t count = 0;
  std::uint32_t rc = denlo::QueryThreadList(snapshot, pid, nullptr, &count);
  if (rc != denlo::kNoError) {
    std::printf("process %u: not found (code %u)\n", pid, rc);
    return 1;
  }
  auto* threads = static_cast<denlo::ThreadEntry*>(std::calloc(count, sizeof(denlo::ThreadEntry)));
  if (threads == nullptr) return 1;
  rc = denlo::QueryThreadList(snapshot, pid, threads, &count);
  if (rc == denlo::kNoError) {
    std::printf("process %u: %u threads\n", pid, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::printf("  thread %u priority %u state %c\n", threads[i].tid, threads[i].priority,
                  static_cast<char>(threads[i].state));
    }
  }
  std::free(threads);
  return rc == denlo::kNoError ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: toolkit_example PID [--end]\n");
    return 2;
  }
  auto pid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  bool end = argc > 2 && std::strcmp(argv[2], "--end") == 0;
  char version[sizeof denlo::kToolkitVersion];
  if (denlo::QueryToolkitVersion(version, sizeof version) == denlo::kNoError) {
    std::printf("toolkit %s\n", version);
  }
  // A snapshot whose first refresh failed is handed out all the same.
  denlo::StatusSnapshot* snapshot = nullptr;
  std::uint32_t rc = denlo::CreateStatusSnapshot(&snapshot, 0);
  if (rc != denlo::kNoError) {
    std::printf("no snapshot (code %u)\n", rc);
    if (snapshot != nullptr) denlo::DestroyStatusSnapshot(snapshot);
    return 1;
  }
  int status = ShowThreads(snapshot, pid);
  if (status == 0 && end) {
    // kNoError: the signals were sent; whether the processes end is theirs.
    rc = denlo::KillProcessTree(snapshot, pid, 1);
    std::printf("sent SIGTERM to %u and its descendants: code %u\n", pid, rc);
    if (rc != denlo::kNoError) status = 1;
  }
  denlo::DestroyStatusSnapshot(snapshot);
  return status;
}
