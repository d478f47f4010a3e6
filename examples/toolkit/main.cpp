// SPDX-License-Identifier: MIT
// Shows the threads of one process and, with --end, ends it together with
// all its descendants.
//
//   toolkit_example PID [--end]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proc.h"

using namespace denlo;

namespace {

int ShowThreads(StatusSnapshot* snapshot, uint32_t pid) {
  uint32_t count = 0;
  uint32_t rc = QueryThreadList(snapshot, pid, nullptr, &count);
  if (rc != 0) {
    std::printf("process %u: not found (code %u)\n", pid, rc);
    return 1;
  }
  ThreadEntry* threads = static_cast<ThreadEntry*>(std::malloc(sizeof(ThreadEntry) * count + 1));
  if (threads == nullptr) return 1;
  rc = QueryThreadList(snapshot, pid, threads, &count);
  if (rc == 0) {
    std::printf("process %u: %u threads\n", pid, count);
    for (uint32_t i = 0; i < count; ++i) {
      std::printf("  thread %u priority %u state %c\n", threads[i].tid, threads[i].priority,
                  static_cast<char>(threads[i].state));
    }
  }
  std::free(threads);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: toolkit_example PID [--end]\n");
    return 2;
  }
  uint32_t pid = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  bool end = argc > 2 && std::strcmp(argv[2], "--end") == 0;
  char version[8];
  if (QueryToolkitVersion(version, sizeof version) == 0) std::printf("toolkit %s\n", version);
  StatusSnapshot* snapshot = nullptr;
  uint32_t rc = CreateStatusSnapshot(&snapshot, 0);
  if (rc != 0) {
    std::printf("no snapshot (code %u)\n", rc);
    if (snapshot != nullptr) DestroyStatusSnapshot(snapshot);
    return 1;
  }
  int status = ShowThreads(snapshot, pid);
  if (status == 0 && end) {
    rc = KillProcessTree(snapshot, pid, 1);
    std::printf("ended %u with its descendants: code %u\n", pid, rc);
    if (rc != 0) status = 1;
  }
  DestroyStatusSnapshot(snapshot);
  return status;
}
