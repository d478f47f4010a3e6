// SPDX-License-Identifier: MIT
// The process status read by worker threads, and the module names read in
// the same pass. The list must be the one a single thread reads; to compare
// lists exactly, most tests run as process 1 of a pid namespace of their
// own, where nothing but the processes they start exists.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os2.h"
#include "os2test.h"
#include "proc.h"

using namespace denlo::os2;

namespace {

constexpr int kReportFd = 900;  // above every descriptor a test limits
constexpr int kSleepers = 300;
constexpr ULONG kWorkerCounts[] = {1, 2, 3, 7, 16};

alignas(8) unsigned char gBuffer[8 << 20];

// ------------------------------------------------------------ a pid namespace
std::string ReadAll(int fd) {
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
  return text;
}

void Report(const std::string& text) {
  ssize_t written = write(kReportFd, text.data(), text.size());
  _exit(written == ssize_t(text.size()) ? 0 : 1);
}

// Runs `body` as process 1 of a pid namespace of its own, with that
// namespace's /proc; every process it starts ends with it. Its text comes
// back (empty: all was as expected), or "skip: ..." when the namespace
// cannot be had. It ends through exit(), so that a leak checker runs.
template <typename Body>
std::string InOwnPidNamespace(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t outer = fork();
  if (outer == 0) {
    close(fds[0]);
    if (dup2(fds[1], kReportFd) < 0) _exit(1);
    close(fds[1]);
    if (geteuid() != 0) Report("skip: needs root");
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) Report(std::string("skip: unshare: ") + std::strerror(errno));
    pid_t init = fork();
    if (init == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Report(std::string("skip: mount: ") + std::strerror(errno));
      }
      const std::string text = body();
      if (write(kReportFd, text.data(), text.size()) != ssize_t(text.size())) _exit(1);
      std::exit(0);
    }
    int status = 0;
    waitpid(init, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(fds[1]);
  std::string text = ReadAll(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(outer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (ended with " + std::to_string(status) + ")";
  return text;
}

// ------------------------------------------------------------ processes
struct Tasks {
  int all;
  int asleep;
};

Tasks TasksOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* task = opendir(path.c_str());
  Tasks tasks = {0, 0};
  for (dirent* entry = task != nullptr ? readdir(task) : nullptr; entry != nullptr;
       entry = readdir(task)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = path + "/" + entry->d_name + "/stat";
    char text[1024];
    int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    text[n > 0 ? n : 0] = '\0';
    const char* close = std::strrchr(text, ')');
    ++tasks.all;
    if (close != nullptr && close[1] == ' ' && close[2] == 'S') ++tasks.asleep;
  }
  if (task != nullptr) closedir(task);
  return tasks;
}

// Its threads, when every one of them is asleep; 0 otherwise.
int ThreadsAsleep(pid_t pid) {
  const Tasks tasks = TasksOf(pid);
  return tasks.asleep == tasks.all ? tasks.all : 0;
}

std::string ExePath(pid_t pid) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, size_t(n));
}

void SleepForever() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) pause();
}

pid_t StartSleepAs(const char* argv0) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl("/bin/sleep", argv0, "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

pid_t StartThreaded() {
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 3; ++i) std::thread(SleepForever).detach();
    SleepForever();
  }
  return pid;
}

// A namespace of processes that run sleep, two of them under an absolute
// and a relative argv[0], a process of four threads (or more: a sanitizer
// may run one of its own) and a zombie. They have settled (exec'd, every
// thread asleep, ended) when it returns true.
struct Farm {
  std::vector<pid_t> sleepers;
  pid_t threaded;
  pid_t absolute;
  pid_t relative;
  pid_t zombie;
};

bool StartFarm(Farm* farm) {
  for (int i = 0; i < kSleepers; ++i) farm->sleepers.push_back(StartSleepAs("sleep"));
  farm->threaded = StartThreaded();
  farm->absolute = StartSleepAs("/opt/some where/tool");
  farm->relative = StartSleepAs("tool");
  farm->zombie = fork();
  if (farm->zombie == 0) _exit(0);
  siginfo_t info;
  if (waitid(P_PID, farm->zombie, &info, WEXITED | WNOWAIT) != 0) return false;
  for (int i = 0; i < 5000; ++i) {
    // A sanitizer may run a thread of its own in the threaded one.
    bool settled = ThreadsAsleep(farm->threaded) >= 4 &&
                   ExePath(farm->absolute).find("sleep") != std::string::npos &&
                   ExePath(farm->relative).find("sleep") != std::string::npos;
    for (pid_t pid : farm->sleepers) settled = settled && ThreadsAsleep(pid) == 1;
    for (pid_t pid : {farm->absolute, farm->relative}) settled = settled && ThreadsAsleep(pid) == 1;
    for (pid_t pid : farm->sleepers) settled = settled && ExePath(pid).find("sleep") != std::string::npos;
    if (settled) return true;
    usleep(2000);
  }
  return false;
}

// ------------------------------------------------------------ lists
APIRET Scan(ULONG workers) {
  Os2TestSetScanWorkers(workers);
  APIRET rc = DosQuerySysState(0x17, 0, 0, 0, gBuffer, sizeof gBuffer);
  Os2TestSetScanWorkers(0);
  return rc;
}

// A first scan with workers, and time for them to end: a sanitizer starts
// a thread of its own when a process starts its first.
bool WarmUp() {
  if (Scan(2) != NO_ERROR) return false;
  usleep(100000);
  return true;
}

template <typename Each>
void ForEachRecord(Each each) {
  const QSPREC* p = reinterpret_cast<const QSPTRREC*>(gBuffer)->processes;
  for (; p->recType != QS_END; p = reinterpret_cast<const QSPREC*>(p->threads + p->threadCount)) {
    each(p);
  }
}

// Each process record with its thread records, the address left out, and
// the threads' times and states, which are those of the moment: the
// scanning process itself runs while it scans, or sleeps while workers
// read for it, and a sanitizer's thread wakes now and then.
std::vector<std::string> Listing() {
  std::vector<std::string> listing;
  ForEachRecord([&](const QSPREC* p) {
    QSPREC record = *p;
    record.threads = nullptr;
    std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
    for (ULONG t = 0; t < p->threadCount; ++t) {
      QSTREC thread = p->threads[t];
      thread.sysTime = thread.userTime = 0;
      thread.state = 0;
      bytes.append(reinterpret_cast<const char*>(&thread), sizeof thread);
    }
    listing.push_back(bytes);
  });
  return listing;
}

std::string Differences(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  if (want.size() != got.size()) {
    return std::to_string(got.size()) + " processes, not " + std::to_string(want.size());
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != got[i]) {
      PID pid = 0;
      std::memcpy(&pid, want[i].data() + offsetof(QSPREC, pid), sizeof pid);
      return "process " + std::to_string(pid) + " (record " + std::to_string(i) + ") differs";
    }
  }
  return "";
}

const QSPREC* Listed(PID pid) {
  const QSPREC* found = nullptr;
  ForEachRecord([&](const QSPREC* p) {
    if (p->pid == pid) found = p;
  });
  return found;
}

// ------------------------------------------------------------ the list
TEST(ParallelScan, GivesTheListOfOneThreadWithAnyNumberOfWorkers) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    Farm farm;
    if (!StartFarm(&farm)) return "the farm did not settle";
    if (!WarmUp()) return "the first scan failed";
    const ULONG own = ULONG(TasksOf(getpid()).all);
    if (Scan(1) != NO_ERROR) return "one thread failed";
    const std::vector<std::string> alone = Listing();
    if (alone.size() != kSleepers + 5) return std::to_string(alone.size()) + " processes listed";
    const QSPREC* self = Listed(PID(getpid()));
    if (self == nullptr || self->threadCount != own) return "the scanning process has other threads";
    const QSPREC* threaded = Listed(PID(farm.threaded));
    if (threaded == nullptr || int(threaded->threadCount) != ThreadsAsleep(farm.threaded)) {
      return "the threaded process lacks threads";
    }
    // Twice over, so that workers of an earlier call are still ending.
    for (ULONG workers : kWorkerCounts) {
      APIRET rc = Scan(workers);
      if (rc == NO_ERROR) rc = Scan(workers);
      std::string diff = rc != NO_ERROR ? "rc " + std::to_string(rc) : Differences(alone, Listing());
      if (!diff.empty()) return std::to_string(workers) + " workers: " + diff;
    }
    // Workers joined a moment ago may still be ending; they are never listed.
    for (int round = 0; round < 25; ++round) {
      for (ULONG workers : {16u, 1u}) {
        if (Scan(workers) != NO_ERROR) return "a scan failed";
        self = Listed(PID(getpid()));
        if (self == nullptr || self->threadCount != own) {
          return std::to_string(workers) + " workers: the scanning process has " +
                 std::to_string(self != nullptr ? self->threadCount : 0) + " threads";
        }
      }
    }
    if (Scan(0) != NO_ERROR) return "its own choice of workers failed";
    std::string diff = Differences(alone, Listing());
    if (!diff.empty()) return "its own choice of workers: " + diff;
    Os2TestFailScanThreads(true);
    APIRET rc = Scan(4);
    Os2TestFailScanThreads(false);
    diff = rc != NO_ERROR ? "rc " + std::to_string(rc) : Differences(alone, Listing());
    return diff.empty() ? "" : "no thread to be started: " + diff;
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// The call's code with `spare` descriptors besides 0 to 2 (and the report),
// its list unchanged when it succeeds; a text when it is not what it was.
std::string WithSpareDescriptors(ULONG workers, int spare, APIRET* rc) {
  const std::vector<std::string> unlimited = Listing();
  rlimit before;
  getrlimit(RLIMIT_NOFILE, &before);
  const rlimit limit = {rlim_t(3 + spare), before.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
  *rc = Scan(workers);
  setrlimit(RLIMIT_NOFILE, &before);
  return *rc == NO_ERROR ? Differences(unlimited, Listing()) : "";
}

// `body` in a child, whose id comes after those of every process started
// so far; its text. `body` gets the descriptor it reports through, which
// lies above every descriptor a test limits.
template <typename Body>
std::string InNewestProcess(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const int report = kReportFd - 1;
    if (dup2(fds[1], report) < 0) _exit(1);
    close(fds[1]);
    const std::string text = body(report);
    _exit(write(report, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text = ReadAll(fds[0]);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return text;
}

// /proc and a stat suffice for a process of one thread; a threaded one
// needs its stat, its task/ and a thread's stat at once.
std::string DescriptorCases(int report) {
  for (int fd = 3; fd < kReportFd; ++fd) {
    if (fd != report) close(fd);
  }
  if (!WarmUp() || Scan(1) != NO_ERROR) return "the first scan failed";
  const struct {
    int spare;
    APIRET rc;
  } cases[] = {{1, ERROR_TOO_MANY_OPEN_FILES}, {2, ERROR_TOO_MANY_OPEN_FILES},
               {3, ERROR_TOO_MANY_OPEN_FILES}, {4, NO_ERROR}};
  for (ULONG workers : {1u, 4u, 16u}) {
    for (const auto& c : cases) {
      APIRET rc = 0;
      std::string diff = WithSpareDescriptors(workers, c.spare, &rc);
      if (rc != c.rc || !diff.empty()) {
        return std::to_string(workers) + " workers, " + std::to_string(c.spare) + " spare: rc " +
               std::to_string(rc) + " " + diff;
      }
    }
  }
  return "";
}

TEST(ParallelScan, RunningOutOfDescriptorsInAWorkerFailsTheCallWith4) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    Farm farm;
    if (!StartFarm(&farm)) return "the farm did not settle";
    // The scanning process has threads while workers read for it; as the
    // newest, it lies in the last range with the threaded process, and the
    // other ranges hold processes of one thread only.
    return InNewestProcess(DescriptorCases);
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// Allocations made by one call on a thread of its own (a fresh thread has
// no blocks grown by earlier calls), with the `planned`-th failing.
unsigned long AllocationsOfOneCall(ULONG workers, unsigned long planned, APIRET* rc) {
  unsigned long made = 0;
  std::thread([&] {
    Os2TestSetScanWorkers(workers);
    const unsigned long before = Os2TestAllocationCount();
    Os2TestFailAllocation(planned);
    *rc = DosQuerySysState(0x17, 0, 0, 0, gBuffer, sizeof gBuffer);
    made = Os2TestAllocationCount() - before;
    Os2TestFailAllocation(0);
    Os2TestSetScanWorkers(0);
  }).join();
  return made;
}

TEST(ParallelScan, WhileAnAllocationFailureIsPlannedTheCallingThreadReadsAlone) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    Farm farm;
    if (!StartFarm(&farm)) return "the farm did not settle";
    APIRET rc = 0;
    const unsigned long alone = AllocationsOfOneCall(1, 0, &rc);
    const unsigned long chosen = AllocationsOfOneCall(0, 0, &rc);
    const unsigned long planned = AllocationsOfOneCall(0, 1000000000, &rc);
    if (rc != NO_ERROR) return "rc " + std::to_string(rc);
    if (chosen <= alone) return "the workers allocated nothing of their own";
    if (planned != alone) {
      return std::to_string(planned) + " allocations with a failure planned, " +
             std::to_string(alone) + " alone";
    }
    return "";
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

TEST(ParallelScan, AnAllocationThatFailsInAnyWorkerFailsTheCallWith8) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    constexpr ULONG kWorkers = 4;
    Farm farm;
    if (!StartFarm(&farm)) return "the farm did not settle";
    APIRET rc = NO_ERROR;
    const unsigned long total = AllocationsOfOneCall(kWorkers, 0, &rc);
    // The calling thread's list and ids, each worker's names, and the
    // records of every worker but the first, which reads into the list.
    if (rc != NO_ERROR || total < 2 + kWorkers + kWorkers - 1) {
      return "rc " + std::to_string(rc) + " with " + std::to_string(total) + " allocations";
    }
    for (unsigned long n = 1; n <= total + 1; ++n) {
      AllocationsOfOneCall(kWorkers, n, &rc);
      if (rc != (n <= total ? ERROR_NOT_ENOUGH_MEMORY : NO_ERROR)) {
        return "allocation " + std::to_string(n) + " of " + std::to_string(total) + " failing: rc " +
               std::to_string(rc);
      }
    }
    return "";
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// ------------------------------------------------------------ module names
struct NameAnswer {
  APIRET rc;
  std::string name;
  bool operator==(const NameAnswer& other) const { return rc == other.rc && name == other.name; }
};

NameAnswer QueryName(PID pid, ULONG size) {
  char name[4096];
  std::memset(name, 'x', sizeof name);
  APIRET rc = DosQueryModuleName(HMODULE(pid), size, name);
  return {rc, rc == NO_ERROR ? std::string(name) : std::string(name, 1)};
}

// For every listed process with a module: the answers from the names read
// with the list, then from the live processes, at full size, at the exact
// size and one byte short.
std::string NamesFromTheScanAgainstLive(ULONG workers) {
  if (Scan(workers) != NO_ERROR) return "the scan failed";
  std::vector<PID> pids;
  ForEachRecord([&](const QSPREC* p) {
    if (p->moduleHandle != 0) pids.push_back(p->pid);
  });
  std::vector<NameAnswer> fromScan;
  for (PID pid : pids) {
    NameAnswer full = QueryName(pid, 4096);
    ULONG exact = ULONG(full.name.size() + 1);
    fromScan.push_back(full);
    fromScan.push_back(QueryName(pid, exact));
    fromScan.push_back(QueryName(pid, exact - 1));
  }
  // A call that answers no list: from now on the names are read live.
  if (DosQuerySysState(0x17, 0, 0, 0, nullptr, 0) != ERROR_INVALID_PARAMETER) return "no 87";
  for (size_t i = 0; i < pids.size(); ++i) {
    NameAnswer full = QueryName(pids[i], 4096);
    ULONG exact = ULONG(full.name.size() + 1);
    const NameAnswer live[] = {full, QueryName(pids[i], exact), QueryName(pids[i], exact - 1)};
    for (int k = 0; k < 3; ++k) {
      const NameAnswer& scanned = fromScan[3 * i + k];
      if (!(scanned == live[k])) {
        return "process " + std::to_string(pids[i]) + ": " + std::to_string(scanned.rc) + " " +
               scanned.name + " from the scan, " + std::to_string(live[k].rc) + " " +
               live[k].name + " live";
      }
    }
  }
  return "";
}

// What the farm's own processes answer, the same from the scan and live.
std::string FarmNames(const Farm& farm, const char* absolute, const char* relative) {
  const struct {
    pid_t pid;
    NameAnswer want;
  } cases[] = {
      {farm.zombie, {ERROR_INVALID_HANDLE, "x"}},
      {farm.absolute, {NO_ERROR, absolute}},
      {farm.relative, {NO_ERROR, relative}},
  };
  for (ULONG workers : {1u, 4u}) {
    if (Scan(workers) != NO_ERROR) return "the scan failed";
    for (const auto& c : cases) {
      NameAnswer got = QueryName(PID(c.pid), 4096);
      if (!(got == c.want)) {
        return "process " + std::to_string(c.pid) + ": " + std::to_string(got.rc) + " " + got.name;
      }
    }
    NameAnswer cut = QueryName(PID(farm.absolute), ULONG(std::strlen(absolute)));
    if (cut.rc != ERROR_BAD_LENGTH || cut.name != "x") return "a name that does not fit was cut";
  }
  return "";
}

TEST(NamesFromTheScan, AnswerAsTheLiveProcessesDoWithAndWithoutTheRightsToTheLink) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    Farm farm;
    if (!StartFarm(&farm)) return "the farm did not settle";
    const std::string sleep = ExePath(farm.absolute);
    for (ULONG workers : {1u, 4u}) {
      std::string diff = NamesFromTheScanAgainstLive(workers);
      if (!diff.empty()) return "as root, " + std::to_string(workers) + " workers: " + diff;
    }
    std::string diff = FarmNames(farm, sleep.c_str(), sleep.c_str());
    if (!diff.empty()) return "as root: " + diff;
    // Another user may not read the links of root's processes.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      return "setuid failed";
    }
    for (ULONG workers : {1u, 4u}) {
      diff = NamesFromTheScanAgainstLive(workers);
      if (!diff.empty()) return "as nobody, " + std::to_string(workers) + " workers: " + diff;
    }
    diff = FarmNames(farm, "/opt/some where/tool", "sleep");
    return diff.empty() ? "" : "as nobody: " + diff;
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A child run as sleep, once it has become sleep.
pid_t StartSleep() {
  pid_t pid = StartSleepAs("sleep");
  for (int i = 0; i < 5000 && ExePath(pid).find("sleep") == std::string::npos; ++i) usleep(1000);
  return pid;
}

TEST(NamesFromTheScan, AreThoseOfTheListTheThreadWasLastAnswered) {
  const pid_t ended = StartSleep();
  const std::string sleep = ExePath(ended);
  ASSERT_NE(sleep, "");
  ASSERT_EQ(Scan(4), NO_ERROR);
  ASSERT_NE(Listed(PID(ended)), nullptr);
  alignas(8) unsigned char tiny[64];
  ASSERT_EQ(DosQuerySysState(0x17, 0, 0, 0, tiny, sizeof tiny), ERROR_BUFFER_OVERFLOW);
  EndChild(ended);
  // The last call answered 111, no list: the ended process is asked live.
  EXPECT_EQ(QueryName(PID(ended), 260), (NameAnswer{ERROR_INVALID_HANDLE, "x"}));
  // The retry is answered the list of that call, read while it ran.
  ASSERT_EQ(DosQuerySysState(0x17, 0, 0, 0, gBuffer, sizeof gBuffer), NO_ERROR);
  ASSERT_NE(Listed(PID(ended)), nullptr);
  EXPECT_EQ(QueryName(PID(ended), 260), (NameAnswer{NO_ERROR, sleep}));
  // An id the list does not hold is asked live.
  const pid_t later = StartSleep();
  EXPECT_EQ(QueryName(PID(later), 260), (NameAnswer{NO_ERROR, sleep}));
  EndChild(later);
  EXPECT_EQ(QueryName(PID(later), 260), (NameAnswer{ERROR_INVALID_HANDLE, "x"}));
  // A new list no longer holds the ended process.
  ASSERT_EQ(Scan(4), NO_ERROR);
  EXPECT_EQ(Listed(PID(ended)), nullptr);
  EXPECT_EQ(QueryName(PID(ended), 260), (NameAnswer{ERROR_INVALID_HANDLE, "x"}));
}

TEST(NamesFromTheScan, EachThreadAnswersFromItsOwnLastList) {
  const pid_t ended = StartSleep();
  const std::string sleep = ExePath(ended);
  ASSERT_EQ(Scan(4), NO_ERROR);
  ASSERT_NE(Listed(PID(ended)), nullptr);
  EndChild(ended);
  // Another thread's list, read after the process ended, holds it no more;
  // that thread asks the live process.
  NameAnswer other = {};
  std::thread([&] {
    alignas(8) static unsigned char buffer[8 << 20];
    if (DosQuerySysState(0x17, 0, 0, 0, buffer, sizeof buffer) == NO_ERROR) {
      other = QueryName(PID(ended), 260);
    }
  }).join();
  EXPECT_EQ(other, (NameAnswer{ERROR_INVALID_HANDLE, "x"}));
  // This thread's last list is still the one read while it ran.
  EXPECT_EQ(QueryName(PID(ended), 260), (NameAnswer{NO_ERROR, sleep}));
}

// Through the toolkit: snapshot A, then snapshot B on the same thread. The
// names come from B's list, the thread's last; a process that B no longer
// holds is asked live.
TEST(NamesFromTheScan, ASnapshotShowsTheNameReadWithTheThreadsLastList) {
  const pid_t ended = StartSleep();
  const std::string sleep = ExePath(ended);
  denlo::StatusSnapshot* a = nullptr;
  denlo::StatusSnapshot* b = nullptr;
  ASSERT_EQ(denlo::CreateStatusSnapshot(&a, 0), NO_ERROR);
  EndChild(ended);
  denlo::ProcessDetails details;
  ASSERT_EQ(denlo::QueryProcessDetails(a, uint32_t(ended), &details, nullptr), NO_ERROR);
  EXPECT_STREQ(details.fullName, sleep.c_str());
  EXPECT_STREQ(details.processName, "sleep");
  ASSERT_EQ(denlo::CreateStatusSnapshot(&b, 0), NO_ERROR);
  ASSERT_EQ(denlo::QueryProcessDetails(a, uint32_t(ended), &details, nullptr), NO_ERROR);
  EXPECT_STREQ(details.fullName, "");
  EXPECT_STREQ(details.processName, "-zombie-");
  EXPECT_EQ(denlo::QueryProcessDetails(b, uint32_t(ended), &details, nullptr), ERROR_FILE_NOT_FOUND);
  denlo::DestroyStatusSnapshot(a);
  denlo::DestroyStatusSnapshot(b);
}

}  // namespace
