// SPDX-License-Identifier: MIT
// The toolkit over the live system, on process trees the tests start and end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "denlo/proc.h"
#include "process_ids.h"
#include "task_ids.h"
#include "test_files.h"

using namespace denlo;

namespace {

// State letter and parent id of one process, read from its stat line.
bool ReadState(uint32_t pid, std::string* state, uint32_t* parent) {
  // A process may end between listing and reading: read(2) then fails (ESRCH).
  char buffer[4096];
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n <= 0) return false;
  const std::string text(buffer, size_t(n));
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  return static_cast<bool>(fields >> *state >> *parent);
}

// Parent ids of all processes, read from /proc without the toolkit.
std::map<uint32_t, uint32_t> ReadParents() {
  std::map<uint32_t, uint32_t> parents;
  FILE* list = popen("ls /proc", "r");
  char name[64];
  while (list != nullptr && std::fscanf(list, "%63s", name) == 1) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(name, &end, 10);
    if (*end != '\0' || end == name) continue;
    std::string state;
    uint32_t parent = 0;
    if (ReadState(uint32_t(pid), &state, &parent)) parents[uint32_t(pid)] = parent;
  }
  if (list != nullptr) pclose(list);
  return parents;
}

std::string RealPath(const char* path) {
  char* resolved = realpath(path, nullptr);
  std::string text = resolved != nullptr ? resolved : "";
  free(resolved);
  return text;
}

std::vector<uint32_t> Children(StatusSnapshot* s, uint32_t parent) {
  uint32_t count = 0;
  if (EnumChildPids(s, parent, nullptr, &count) != 0) return {};
  std::vector<uint32_t> pids(count);
  EXPECT_EQ(EnumChildPids(s, parent, pids.data(), &count), 0u);
  return pids;
}

// Hops from `pid` to the top through the parent ids of /proc, as the
// snapshot counts them (ids below 3 end a chain).
uint32_t DepthInProc(uint32_t pid, const std::map<uint32_t, uint32_t>& parents) {
  uint32_t depth = 0;
  for (auto it = parents.find(pid); it != parents.end() && it->first >= 3;) {
    auto parent = parents.find(it->second);
    if (parent == parents.end()) break;
    ++depth;
    it = parent;
  }
  return depth;
}

// How long a test waits for what it started to take shape or to end: long
// enough that only a hang reaches it, however busy the machine.
constexpr std::chrono::seconds kHangDeadline(120);

// A tree that the test starts: P = sh with the children C1 = sleep and
// C2 = a subshell, whose child C3 = sleep. Every process the test starts
// leads a process group of its own, which its descendants join, so that
// the test ends all of them however it ends, even before it has found them.
// This process adopts orphans, so every process of a group can be reaped
// here and its end observed.
class LiveTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Ends every group the test started and reaps all of its processes. A
  // leader is never reaped before (its status is read with WNOWAIT), so its
  // id, and with it the group's, names no other process meanwhile.
  void TearDown() override {
    for (pid_t leader : leaders_) {
      kill(-leader, SIGKILL);
      while (waitpid(-leader, nullptr, 0) > 0 || errno == EINTR) {
      }
    }
    if (snapshot_ != nullptr) DestroyStatusSnapshot(snapshot_);
  }

  // A child that leads a group of its own from before it runs anything; in
  // the child, 0.
  pid_t StartGroup() {
    pid_t pid = fork();
    if (pid == 0) {
      if (setpgid(0, 0) != 0) _exit(126);
      return 0;
    }
    if (pid < 0) return pid;
    leaders_.push_back(pid);
    // Set from both sides, so that it holds whichever runs first.
    (void)setpgid(pid, pid);
    EXPECT_EQ(getpgid(pid), pid) << "the group of the child " << pid;
    return pid;
  }

  pid_t Start(const char* script) {
    pid_t pid = StartGroup();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Refreshes until `ready` holds over the snapshot. A refresh that fails
  // ends the wait, its code kept in `failed_`.
  template <typename Ready>
  bool RefreshUntil(Ready ready) {
    failed_ = snapshot_ == nullptr ? CreateStatusSnapshot(&snapshot_, 0) : 0;
    const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
    while (failed_ == 0 && std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      usleep(5000);
      failed_ = RefreshStatusSnapshot(snapshot_, 0, nullptr);
    }
    return false;
  }

  // What RefreshUntil came to, for a failure's message.
  std::string Waited() const {
    return failed_ != 0 ? "a refresh failed with " + std::to_string(failed_)
                        : "not within the deadline";
  }

  bool HasShape(pid_t p) {
    std::vector<uint32_t> top = Children(snapshot_, uint32_t(p));
    if (top.size() != 2) return false;
    for (uint32_t child : top) {
      ProcessDetails d;
      if (QueryProcessDetails(snapshot_, child, &d, nullptr) != 0) return false;
      std::string name = d.processName;
      if (name == sleepName_) c1_ = child;
      if (name == "sh" || name == "dash" || name == "bash") c2_ = child;
    }
    std::vector<uint32_t> below = c2_ != 0 ? Children(snapshot_, c2_) : std::vector<uint32_t>();
    ProcessDetails d;
    if (c1_ == 0 || below.size() != 1 || QueryProcessDetails(snapshot_, below[0], &d, nullptr) != 0 ||
        std::string(d.processName) != sleepName_) {
      return false;
    }
    c3_ = below[0];
    return true;
  }

  // Whether SIGTERM ended `pid`, a child of this process, once it has
  // ended; it is left a zombie for TearDown to reap.
  static bool EndedBySigterm(uint32_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0 && info.si_code == CLD_KILLED &&
           info.si_status == SIGTERM;
  }

  // True once the process that started at `start` as `pid` is gone or a
  // zombie; reaps it when it has become a child of this process. An id
  // that names a process of another start is gone: its own process was
  // reaped, by its parent or here, and the id given again.
  static bool Ended(uint32_t pid, unsigned long long start) {
    const auto deadline = std::chrono::steady_clock::now() + kHangDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      waitpid(pid_t(pid), nullptr, WNOHANG);
      std::string state;
      uint32_t parent = 0;
      if (!ReadState(pid, &state, &parent) || state == "Z") return true;
      if (processids::StartTime(pid) != start) return true;
      usleep(2000);
    }
    return false;
  }

  // Whether the process that started at `start` as `pid` still runs.
  static bool Running(uint32_t pid, unsigned long long start) {
    std::string state;
    uint32_t parent = 0;
    return ReadState(pid, &state, &parent) && state != "Z" && processids::StartTime(pid) == start;
  }

  // The start times of C1, C2 and C3, once the tree has its shape.
  std::vector<unsigned long long> Starts() const {
    return {processids::StartTime(c1_), processids::StartTime(c2_), processids::StartTime(c3_)};
  }

  StatusSnapshot* snapshot_ = nullptr;
  uint32_t failed_ = 0;         // the code of the refresh that ended RefreshUntil
  std::vector<pid_t> leaders_;  // of the groups the test started
  uint32_t c1_ = 0, c2_ = 0, c3_ = 0;
  std::string sleepName_ = "sleep";  // the process name of C1 and C3
};

constexpr char kTreeScript[] = "(sleep 300 & wait) & sleep 300 & wait";

TEST_F(LiveTree, RecordsNamesAndDepthOfATreeThisTestStarted) {
  pid_t p = Start(kTreeScript);
  ASSERT_TRUE(RefreshUntil([&] { return HasShape(p); })) << Waited();
  ProcessDetails d;
  ASSERT_EQ(QueryProcessDetails(snapshot_, uint32_t(p), &d, nullptr), 0u);
  EXPECT_EQ(d.parentPid, uint32_t(getpid()));
  EXPECT_EQ(std::string(d.fullName), RealPath("/bin/sh"));
  ASSERT_EQ(QueryProcessDetails(snapshot_, c3_, &d, nullptr), 0u);
  EXPECT_EQ(d.parentPid, c2_);
  std::string sleep = RealPath("/bin/sleep");
  EXPECT_EQ(std::string(d.fullName), sleep);
  EXPECT_STREQ(d.processName, "sleep");
  EXPECT_EQ(std::string(ExeNameOf(&d)), sleep.substr(sleep.rfind('/') + 1));
  EXPECT_EQ(d.threadCount, 1u);
  ASSERT_EQ(QueryProcessDetails(snapshot_, c1_, &d, nullptr), 0u);
  EXPECT_EQ(d.parentPid, uint32_t(p));
  uint32_t maxDepth = 0;
  ASSERT_EQ(QueryMaxDepth(snapshot_, &maxDepth), 0u);
  uint32_t depth = DepthInProc(c3_, ReadParents());
  EXPECT_GE(depth, 3u);
  EXPECT_GE(maxDepth, depth);
}

size_t TaskCount(pid_t pid) { return taskids::TaskIds(pid).size(); }

TEST_F(LiveTree, ThreadRecordsOfAThreeThreadedProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = StartGroup();
  if (pid == 0) {
    std::thread a([] { pause(); });
    std::thread b([] { pause(); });
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  close(ready[1]);
  // Three, or more where a sanitizer runs threads of its own, which it may
  // start or end at any time: a snapshot that missed such a change is taken
  // again.
  size_t expected = 0;
  uint32_t count = 0;
  const bool steady = RefreshUntil([&] {
    expected = TaskCount(pid);
    count = 0;
    return QueryThreadList(snapshot_, uint32_t(pid), nullptr, &count) == 0 &&
           count == expected && TaskCount(pid) == expected;
  });
  ASSERT_GE(expected, 3u);
  ASSERT_TRUE(steady) << "listed " << count << " threads, not " << expected << ": " << Waited();
  std::vector<ThreadEntry> threads(count);
  ASSERT_EQ(QueryThreadList(snapshot_, uint32_t(pid), threads.data(), &count), 0u);
  std::set<uint32_t> tids;
  for (const ThreadEntry& t : threads) {
    tids.insert(t.tid);
    EXPECT_EQ(access(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t.tid)).c_str(),
                     F_OK),
              0);
    EXPECT_NE(t.state, 0u);
  }
  EXPECT_EQ(tids.size(), expected);
  EXPECT_EQ(threads[0].tid, uint32_t(pid));
  ProcessDetails d;
  ASSERT_EQ(QueryProcessDetails(snapshot_, uint32_t(pid), &d, nullptr), 0u);
  EXPECT_EQ(d.threadCount, expected);
  EXPECT_EQ(std::string(d.fullName), RealPath("/proc/self/exe"));
}

TEST_F(LiveTree, KillingWithDescendantsEndsTheWholeTree) {
  pid_t p = Start(kTreeScript);
  ASSERT_TRUE(RefreshUntil([&] { return HasShape(p); })) << Waited();
  const std::vector<unsigned long long> starts = Starts();
  ASSERT_EQ(KillProcessTree(snapshot_, uint32_t(p), 1), 0u);
  // Its children end first, so the shell may leave its wait and exit on its
  // own before the signal meant for it arrives: either way it has ended.
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, id_t(p), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(info.si_code == CLD_EXITED || (info.si_code == CLD_KILLED && info.si_status == SIGTERM))
      << "code " << info.si_code << ", status " << info.si_status;
  const uint32_t below[] = {c1_, c2_, c3_};
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Ended(below[i], starts[i])) << below[i];
}

TEST_F(LiveTree, KillingWithoutDescendantsEndsOnlyThatProcess) {
  pid_t p = Start(kTreeScript);
  ASSERT_TRUE(RefreshUntil([&] { return HasShape(p); })) << Waited();
  const std::vector<unsigned long long> starts = Starts();
  ASSERT_EQ(KillProcessTree(snapshot_, uint32_t(p), 0), 0u);
  EXPECT_TRUE(EndedBySigterm(uint32_t(p)));
  usleep(50000);
  const uint32_t below[] = {c1_, c2_, c3_};
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Running(below[i], starts[i])) << below[i];
}

TEST_F(LiveTree, FindsTheProcessesOfAModuleByTheEndOfItsName) {
  // A sleep of a name no other process has, so the matches are known.
  const testfiles::TempDir dir;
  ASSERT_TRUE(dir.made());
  sleepName_ = "tsleep" + std::to_string(getpid());
  std::string copy = dir.path() + "/" + sleepName_ + ".bin";
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  std::string script = "(" + copy + " 300 & wait) & " + copy + " 300 & wait";
  pid_t p = Start(script.c_str());
  bool shaped = RefreshUntil([&] { return HasShape(p); });
  std::string tail = "/" + sleepName_ + ".bin";
  std::vector<uint32_t> found;
  ProcessDetails d;
  for (uint32_t n = 0; QueryProcessDetailsByModule(snapshot_, tail.c_str(), n, &d) == 0; ++n) {
    found.push_back(d.pid);
    EXPECT_EQ(std::string(d.processName), sleepName_);
  }
  ASSERT_TRUE(shaped) << Waited();
  std::vector<uint32_t> expected = {std::min(c1_, c3_), std::max(c1_, c3_)};  // walk order
  EXPECT_EQ(found, expected);
}

// The snapshot agrees with /proc, read independently before and after, on
// every process that lived through both reads with the same parent: of the
// same start before and after, as an id may name another process later.
TEST(LiveSnapshot, IdsAndParentsMatchProcReadIndependently) {
  const auto startedFirst = processids::StartTimes();
  std::map<uint32_t, uint32_t> before = ReadParents();
  StatusSnapshot* s = nullptr;
  ASSERT_EQ(CreateStatusSnapshot(&s, 568), 0u);
  std::map<uint32_t, uint32_t> after = ReadParents();
  const auto startedLast = processids::StartTimes();
  std::vector<uint32_t> pids = Children(s, kAnyParent);
  std::map<uint32_t, uint32_t> listed;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(pids[i - 1], pids[i]);
    }
    ProcessDetails d;
    ASSERT_EQ(QueryProcessDetails(s, pids[i], &d, nullptr), 0u);
    EXPECT_EQ(d.pid, pids[i]);
    listed[d.pid] = d.parentPid;
  }
  size_t compared = 0;
  for (const auto& [pid, parent] : before) {
    auto later = after.find(pid);
    if (later == after.end() || later->second != parent) continue;
    const auto first = startedFirst.find(pid), last = startedLast.find(pid);
    if (first == startedFirst.end() || last == startedLast.end() || first->second != last->second) {
      continue;
    }
    ++compared;
    auto it = listed.find(pid);
    ASSERT_NE(it, listed.end()) << pid;
    EXPECT_EQ(it->second, parent) << pid;
  }
  EXPECT_GT(compared, 2u);
  EXPECT_EQ(listed.count(uint32_t(getpid())), 1u);
  DestroyStatusSnapshot(s);
}

// One round of a thread's own snapshots; an empty text when every answer
// held. Another thread's work must never show in them.
std::string SnapshotRound(uint32_t flags, uint32_t threads) {
  const uint32_t self = uint32_t(getpid());
  const uint32_t tid = uint32_t(gettid());
  StatusSnapshot* a = nullptr;
  StatusSnapshot* b = nullptr;
  std::string failure;
  auto check = [&](bool holds, const char* what) {
    if (!holds && failure.empty()) failure = what;
  };
  check(CreateStatusSnapshot(&a, 568) == 0, "create a");
  check(CreateStatusSnapshot(&b, 0) == 0, "create b");
  uint32_t refreshed = 0;
  check(RefreshStatusSnapshot(a, flags, &refreshed) == 0, "refresh");
  std::vector<uint32_t> all = failure.empty() ? Children(a, kAnyParent) : std::vector<uint32_t>();
  check(std::find(all.begin(), all.end(), self) != all.end(), "this process among all");
  ProcessDetails d;
  void* area = nullptr;
  check(QueryProcessDetails(a, self, &d, &area) == 0 && area != nullptr, "details");
  check(d.pid == self && d.parentPid == uint32_t(getppid()), "ids");
  check(d.threadCount >= threads, "thread count");
  check(std::string(d.fullName) == RealPath("/proc/self/exe"), "module name");
  uint32_t count = 0;
  check(QueryThreadList(b, self, nullptr, &count) == 0 && count >= threads, "thread list count");
  std::vector<ThreadEntry> list(count);
  check(count > 0 && QueryThreadList(b, self, list.data(), &count) == 0, "thread list");
  check(std::any_of(list.begin(), list.end(), [&](const ThreadEntry& t) { return t.tid == tid; }),
        "this thread in the list");
  uint32_t depth = 0;
  check(QueryMaxDepth(a, &depth) == 0 && depth >= 1, "depth");
  if (a != nullptr) check(DestroyStatusSnapshot(a) == 0, "destroy a");
  if (b != nullptr) check(DestroyStatusSnapshot(b) == 0, "destroy b");
  return failure;
}

TEST(SnapshotThreads, EachThreadWorksOnSnapshotsOfItsOwnAtTheSameTime) {
  constexpr uint32_t kThreads = 4;
  constexpr int kRounds = 3;
  std::atomic<uint32_t> waiting{kThreads};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // All start together, so that their calls overlap.
      for (--waiting; waiting > 0;) std::this_thread::yield();
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        failures[t] = SnapshotRound(uint32_t(round) % 2, 2);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
