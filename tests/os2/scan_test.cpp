// SPDX-License-Identifier: MIT
// The reading of /proc behind DosQuerySysState: by one thread or shared
// among workers, with thread records or the process records alone, the
// module names read in the same pass, and the side paths of each file it
// reads. To compare whole lists, some tests run as process 1 of a pid
// namespace of their own (as root, or inside a user namespace of their own
// where the system allows one), where nothing but the processes they start
// exists; the others look only at processes they started.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os2.h"
#include "os2test.h"
#include "denlo/proc.h"
#include "proc_records.h"
#include "process_ids.h"
#include "task_ids.h"
#include "test_files.h"

using namespace denlo::os2;

namespace {

constexpr int kReportFd = 900;  // above every descriptor a test limits
constexpr int kSleepers = 300;
constexpr int kManyThreads = 100;  // read in chunks by all the workers
constexpr ULONG kWorkerCounts[] = {1, 2, 3, 7, 16};
constexpr ULONG kWithThreads = QS_PROCESS | QS_SEMAPHORE | QS_MTE | QS_SHMEMORY;
constexpr ULONG kAlone = kWithThreads | kQsProcessRecordsAlone;
constexpr ULONG kBothKinds[] = {kWithThreads, kAlone};

alignas(8) unsigned char gBuffer[8 << 20];

std::string Kind(ULONG entities) { return entities == kAlone ? "records alone" : "with threads"; }

// ------------------------------------------------------------ namespaces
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

bool WriteText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) close(fd);
  return written;
}

enum class Needs { kNamespace, kRoot };

// A pid namespace of its own (and a mount namespace, with `mounts`): as
// root directly, otherwise inside a user namespace of its own in which this
// user is root. "" when entered, else why not (starting with "skip").
std::string UnsharePid(Needs needs, bool mounts) {
  const int flags = CLONE_NEWPID | (mounts ? CLONE_NEWNS : 0);
  auto failed = [](const char* step) { return std::string("skip: ") + step + ": " + std::strerror(errno); };
  if (geteuid() == 0) return unshare(flags) == 0 ? "" : failed("unshare");
  if (needs == Needs::kRoot) return "skip: needs root";
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | flags) != 0) return failed("unshare with a user namespace");
  if (!WriteText("/proc/self/setgroups", "deny") || !WriteText("/proc/self/uid_map", "0 " + uid + " 1") ||
      !WriteText("/proc/self/gid_map", "0 " + gid + " 1")) {
    return failed("id maps");
  }
  return "";
}

// Runs `body` as process 1 of a pid namespace of its own, with that
// namespace's /proc (`ownProc`) or the /proc it had. Every process it starts
// ends with it, and it ends with the test's process, also when that is
// killed for hanging. Its text comes back (empty: all was as expected), or
// "skip: ..." when the namespace cannot be had. It ends through exit(), so
// that a leak checker runs.
template <typename Body>
std::string InPidNamespace(Needs needs, bool ownProc, Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t test = getpid();
  pid_t outer = fork();
  if (outer == 0) {
    close(fds[0]);
    if (dup2(fds[1], kReportFd) < 0) _exit(1);
    close(fds[1]);
    const std::string entered = UnsharePid(needs, ownProc);
    if (!entered.empty()) Report(entered);
    // Set once its ids are what they stay: a change of them clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(1);
    pid_t init = fork();
    if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // and with it, every process of the namespace
      if (ownProc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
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

template <typename Body>
std::string InOwnPidNamespace(Body body, Needs needs = Needs::kNamespace) {
  return InPidNamespace(needs, true, body);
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

using taskids::TaskIds;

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

// A process of `threads` threads in all, at `nice`; once all of them are
// asleep, its pid (-1 when they did not settle).
pid_t StartThreaded(int threads, int nice = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (nice != 0 && setpriority(PRIO_PROCESS, 0, nice) != 0) _exit(1);
    for (int i = 1; i < threads; ++i) std::thread(SleepForever).detach();
    SleepForever();
  }
  // A sanitizer may run a thread of its own in it, which wakes now and then.
  for (int i = 0; i < 5000; ++i) {
    if (ThreadsAsleep(pid) >= threads) return pid;
    usleep(2000);
  }
  return -1;
}

void EndChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A namespace of processes that run sleep, two of them under an absolute
// and a relative argv[0], processes of four and of kManyThreads threads (or
// more: a sanitizer may run one of its own) and a zombie. They have settled
// (exec'd, every thread asleep, ended) when it returns true.
struct Farm {
  std::vector<pid_t> sleepers;
  pid_t threaded;
  pid_t many;
  pid_t absolute;
  pid_t relative;
  pid_t zombie;
};
constexpr int kFarmProcesses = kSleepers + 6;  // and the scanning process

bool StartFarm(Farm* farm) {
  for (int i = 0; i < kSleepers; ++i) farm->sleepers.push_back(StartSleepAs("sleep"));
  farm->threaded = StartThreaded(4);
  farm->many = StartThreaded(kManyThreads);
  farm->absolute = StartSleepAs("/opt/some where/tool");
  farm->relative = StartSleepAs("tool");
  farm->zombie = fork();
  if (farm->zombie == 0) _exit(0);
  siginfo_t info;
  if (farm->threaded < 0 || farm->many < 0) return false;
  if (waitid(P_PID, farm->zombie, &info, WEXITED | WNOWAIT) != 0) return false;
  for (int i = 0; i < 5000; ++i) {
    bool settled = ExePath(farm->absolute).find("sleep") != std::string::npos &&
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
APIRET Scan(ULONG workers, ULONG entities = kWithThreads) {
  Os2TestSetScanWorkers(workers);
  APIRET rc = DosQuerySysState(entities, 0, 0, 0, gBuffer, sizeof gBuffer);
  Os2TestSetScanWorkers(0);
  return rc;
}

// A first scan with workers: a sanitizer starts a thread of its own when a
// process starts its first. The workers, joined, may still be ending for a
// while; they are never counted (taskids::LiveTaskIds).
bool WarmUp() { return Scan(2) == NO_ERROR; }

// The records of the list in gBuffer, each next one where the last one's
// threads end; in address arithmetic, as in a list of process records alone
// `threads` is where none are. False when the walk leaves the buffer.
template <typename Each>
bool ForEachRecord(Each each) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(gBuffer) + sizeof(QSPTRREC);
  const uintptr_t end = reinterpret_cast<uintptr_t>(gBuffer) + sizeof gBuffer - sizeof(QSPREC);
  const QSPREC* p = reinterpret_cast<const QSPTRREC*>(gBuffer)->processes;
  for (;;) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    if (at < begin || at > end || at % alignof(QSPREC) != 0) return false;
    if (p->recType == QS_END) return true;
    each(p);
    p = reinterpret_cast<const QSPREC*>(reinterpret_cast<uintptr_t>(p->threads) +
                                        sizeof(QSTREC) * p->threadCount);
  }
}

// Each process record with its thread records (none in a list of process
// records alone), the address left out, and the threads' times and states,
// which are those of the moment: the scanning process itself runs while it
// scans, and a sanitizer's thread wakes now and then.
std::vector<std::string> Listing(ULONG entities) {
  std::vector<std::string> listing;
  ForEachRecord([&](const QSPREC* p) {
    QSPREC record = *p;
    record.threads = nullptr;
    std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
    for (ULONG t = 0; entities != kAlone && t < p->threadCount; ++t) {
      QSTREC thread = p->threads[t];
      thread.sysTime = thread.userTime = 0;
      thread.state = 0;
      bytes.append(reinterpret_cast<const char*>(&thread), sizeof thread);
    }
    listing.push_back(bytes);
  });
  return listing;
}

// What differs between two listings of the same processes; "" when nothing.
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

// What is wrong with the shape of the list in gBuffer: ids in ascending
// order, records of their types, thread records right behind their process
// record, or, in a list of process records alone, none at all.
std::string Malformed(ULONG entities) {
  std::string wrong;
  PID last = 0;
  const bool walked = ForEachRecord([&](const QSPREC* p) {
    if (!wrong.empty()) return;
    const bool placed = entities == kAlone
                            ? reinterpret_cast<uintptr_t>(p->threads + p->threadCount) ==
                                  reinterpret_cast<uintptr_t>(p + 1)
                            : reinterpret_cast<const void*>(p->threads) == p + 1;
    const bool inside = reinterpret_cast<uintptr_t>(p->threads + p->threadCount) <=
                        reinterpret_cast<uintptr_t>(gBuffer + sizeof gBuffer);
    if (p->recType != 1 || p->pid <= last || !placed || !inside) {
      wrong = "record of " + std::to_string(p->pid);
    }
    for (ULONG t = 0; entities != kAlone && t < p->threadCount && wrong.empty(); ++t) {
      if (p->threads[t].recType != 0x100) wrong = "a thread record of " + std::to_string(p->pid);
    }
    last = p->pid;
  });
  return walked || !wrong.empty() ? wrong : "the walk left the buffer";
}

// ------------------------------------------------------------ the list
std::set<uint32_t> ListedThreadIds(const QSPREC* p) {
  std::set<uint32_t> ids;
  for (ULONG t = 0; p != nullptr && t < p->threadCount; ++t) ids.insert(p->threads[t].tid);
  return ids;
}

// Scans with one thread until the threads of the farm's threaded processes
// stayed the same from before the scan to after it (a sanitizer may start
// or end one of its own in them at any time, and wakes its own now and
// then, so no moment of theirs is known to be quiet); then each of them is
// listed with exactly those threads.
std::string ThreadsOfOneThreadsList(const Farm& farm) {
  constexpr int kTries = 100;
  const pid_t threaded[] = {farm.threaded, farm.many};
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const std::set<uint32_t> before[] = {TaskIds(threaded[0]), TaskIds(threaded[1])};
    if (Scan(1) != NO_ERROR) return "one thread failed";
    if (TaskIds(threaded[0]) != before[0] || TaskIds(threaded[1]) != before[1]) continue;
    for (int i = 0; i < 2; ++i) {
      const std::set<uint32_t> listed = ListedThreadIds(Listed(PID(threaded[i])));
      if (listed != before[i]) {
        return "process " + std::to_string(threaded[i]) + ": " + std::to_string(listed.size()) +
               " threads listed, not the " + std::to_string(before[i].size()) + " of its task/";
      }
    }
    return "";
  }
  return "the threads of the farm changed during each of " + std::to_string(kTries) + " scans";
}

// The same list with any number of workers, and the process records alone
// each with the count of thread records the other list holds for it.
std::string CompareWorkerCounts(const Farm& farm, ULONG own) {
  const std::string threads = ThreadsOfOneThreadsList(farm);
  if (!threads.empty()) return threads;
  const std::vector<std::string> alone = Listing(kWithThreads);
  if (alone.size() != kFarmProcesses) return std::to_string(alone.size()) + " processes listed";
  const QSPREC* self = Listed(PID(getpid()));
  if (self == nullptr || self->threadCount != own) return "the scanning process has other threads";
  if (Scan(1, kAlone) != NO_ERROR || !Malformed(kAlone).empty()) return "records alone failed";
  const std::vector<std::string> records = Listing(kAlone);
  for (size_t i = 0; i < records.size() && i < alone.size(); ++i) {
    if (alone[i].compare(0, sizeof(QSPREC), records[i]) != 0) {
      return "records alone: record " + std::to_string(i) + " differs from its thread count";
    }
  }
  // Twice over, so that workers of an earlier call are still ending.
  for (ULONG workers : kWorkerCounts) {
    for (ULONG entities : kBothKinds) {
      APIRET rc = Scan(workers, entities);
      if (rc == NO_ERROR) rc = Scan(workers, entities);
      const std::vector<std::string>& want = entities == kAlone ? records : alone;
      std::string diff = rc != NO_ERROR ? "rc " + std::to_string(rc) : Differences(want, Listing(entities));
      if (!diff.empty()) return std::to_string(workers) + " workers, " + Kind(entities) + ": " + diff;
    }
  }
  return "";
}

// The list of one thread also when no worker can be started, and with the
// slices taken in turn (the test setting that pins which thread reads
// what), the calling thread then reading the turns of the workers that did
// not start.
std::string OtherWaysOfSharing(const Farm& farm) {
  const struct {
    const char* what;
    bool threadsFail;
    bool inTurn;
  } ways[] = {
      {"no thread to be started", true, false},
      {"slices in turn", false, true},
      {"slices in turn, no thread to be started", true, true},
  };
  for (ULONG entities : kBothKinds) {
    const std::string threads = entities == kWithThreads ? ThreadsOfOneThreadsList(farm) : "";
    if (!threads.empty()) return threads;
    if (entities == kAlone && Scan(1, kAlone) != NO_ERROR) return "one thread failed";
    const std::vector<std::string> one = Listing(entities);
    for (const auto& way : ways) {
      Os2TestFailScanThreads(way.threadsFail);
      Os2TestTakeScanSlicesInTurn(way.inTurn);
      const APIRET rc = Scan(4, entities);
      Os2TestTakeScanSlicesInTurn(false);
      Os2TestFailScanThreads(false);
      const std::string diff = rc != NO_ERROR ? "rc " + std::to_string(rc) : Differences(one, Listing(entities));
      if (!diff.empty()) return std::string(way.what) + ", " + Kind(entities) + ": " + diff;
    }
  }
  return "";
}

TEST(ParallelScan, GivesTheListOfOneThreadWithAnyNumberOfWorkers) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    Farm farm;
    if (!StartFarm(&farm)) return "the farm did not settle";
    if (!WarmUp()) return "the first scan failed";
    // Its threads, without the workers of the first scan.
    const ULONG own = ULONG(taskids::LiveTaskIds(getpid()).size());
    std::string diff = CompareWorkerCounts(farm, own);
    if (!diff.empty()) return diff;
    const std::vector<std::string> alone = Listing(kAlone);
    // Workers joined a moment ago may still be ending; they are never listed.
    for (int round = 0; round < 25; ++round) {
      for (ULONG workers : {16u, 1u}) {
        for (ULONG entities : kBothKinds) {
          if (Scan(workers, entities) != NO_ERROR) return "a scan failed";
          const QSPREC* self = Listed(PID(getpid()));
          if (self == nullptr || self->threadCount != own) {
            return std::to_string(workers) + " workers, " + Kind(entities) +
                   ": the scanning process has " +
                   std::to_string(self != nullptr ? self->threadCount : 0) + " threads";
          }
        }
      }
    }
    if (Scan(0, kAlone) != NO_ERROR) return "its own choice of workers failed";
    diff = Differences(alone, Listing(kAlone));
    if (!diff.empty()) return "its own choice of workers: " + diff;
    return OtherWaysOfSharing(farm);
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// The pid of process P, whose child C it tells through `report`, holds the
// highest id of the namespace; C has a low one. ns_last_pid picks them.
std::string ParentAboveItsChild(pid_t* parent, pid_t* child) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  if (!WriteText("/proc/sys/kernel/ns_last_pid", "499")) return std::string("skip: ns_last_pid: ") + std::strerror(errno);
  *parent = fork();
  if (*parent == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t below = WriteText("/proc/sys/kernel/ns_last_pid", "99") ? fork() : -1;
    if (below == 0) SleepForever();
    if (write(fds[1], &below, sizeof below) != ssize_t(sizeof below)) _exit(1);
    SleepForever();
  }
  close(fds[1]);
  const bool told = read(fds[0], child, sizeof *child) == ssize_t(sizeof *child);
  close(fds[0]);
  if (!told || *parent != 500 || *child != 100) return "pids " + std::to_string(*parent) + ", " + std::to_string(*child);
  for (int i = 0; i < 5000 && (ThreadsAsleep(*parent) != 1 || ThreadsAsleep(*child) != 1); ++i) usleep(1000);
  return "";
}

TEST(ParallelScan, AParentWhoseIdIsTheHighestListedIsKept) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    pid_t parent = 0;
    pid_t child = 0;
    const std::string setup = ParentAboveItsChild(&parent, &child);
    if (!setup.empty()) return setup;
    for (ULONG workers : {1u, 2u, 3u}) {
      for (ULONG entities : kBothKinds) {
        if (Scan(workers, entities) != NO_ERROR) return "the scan failed";
        const QSPREC* p = Listed(PID(parent));
        const QSPREC* c = Listed(PID(child));
        if (p == nullptr || c == nullptr || p->parentPid != 1 || c->parentPid != PID(parent)) {
          return std::to_string(workers) + " workers, " + Kind(entities) + ": parents " +
                 std::to_string(p != nullptr ? p->parentPid : 0) + " and " +
                 std::to_string(c != nullptr ? c->parentPid : 0);
        }
      }
    }
    return "";
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// In a pid namespace that kept the /proc of the one outside, getpid() is 1
// and names another process there: /proc/self names this one.
TEST(ParallelScan, ItsOwnProcessIsKnownInAPidNamespaceWithoutAProcOfItsOwn) {
  std::string answer = InPidNamespace(Needs::kNamespace, false, []() -> std::string {
    char self[32] = {};
    if (readlink("/proc/self", self, sizeof self - 1) <= 0) return "no /proc/self";
    const pid_t outside = pid_t(std::atoi(self));
    if (getpid() != 1 || outside == 1) return "not in a namespace of its own";
    if (!WarmUp()) return "the first scan failed";
    const ULONG own = ULONG(taskids::LiveTaskIds(outside).size());
    for (ULONG workers : {1u, 4u, 16u}) {
      for (ULONG entities : kBothKinds) {
        if (Scan(workers, entities) != NO_ERROR) return "the scan failed";
        const QSPREC* listed = Listed(PID(outside));
        if (listed == nullptr || listed->threadCount != own) {
          return std::to_string(workers) + " workers, " + Kind(entities) + ": " +
                 std::to_string(listed != nullptr ? listed->threadCount : 0) + " threads, not " +
                 std::to_string(own);
        }
      }
    }
    return "";
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// The call's code with `spare` descriptors besides 0 to 2 (and the report),
// its list unchanged when it succeeds; a text when it is not what it was.
std::string WithSpareDescriptors(ULONG workers, ULONG entities, int spare, APIRET* rc) {
  if (Scan(1, entities) != NO_ERROR) return "the unlimited scan failed";
  const std::vector<std::string> unlimited = Listing(entities);
  rlimit before;
  getrlimit(RLIMIT_NOFILE, &before);
  const rlimit limit = {rlim_t(3 + spare), before.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
  *rc = Scan(workers, entities);
  setrlimit(RLIMIT_NOFILE, &before);
  return *rc == NO_ERROR ? Differences(unlimited, Listing(entities)) : "";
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

// /proc and a stat suffice for the process records alone, and with thread
// records for a process of one thread; a threaded one needs its stat, its
// task/ and a thread's stat at once, also when its threads are shared. The
// calling thread reads its own process first, and whatever range comes its
// way; a worker's table holds /proc alone, so with workers the call may get
// through where the calling thread alone runs out: never with a list other
// than the whole one.
std::string DescriptorCases(int report) {
  for (int fd = 3; fd < kReportFd; ++fd) {
    if (fd != report) close(fd);
  }
  if (!WarmUp()) return "the first scan failed";
  const struct {
    ULONG entities;
    int spare;
    APIRET alone;
    bool workersMayGetThrough;
  } cases[] = {
      {kWithThreads, 1, ERROR_TOO_MANY_OPEN_FILES, false},
      {kWithThreads, 2, ERROR_TOO_MANY_OPEN_FILES, true},
      {kWithThreads, 3, ERROR_TOO_MANY_OPEN_FILES, true},
      {kWithThreads, 4, NO_ERROR, false},
      {kAlone, 1, ERROR_TOO_MANY_OPEN_FILES, false},
      {kAlone, 2, NO_ERROR, false},
  };
  for (ULONG workers : {1u, 4u, 16u}) {
    for (const auto& c : cases) {
      APIRET rc = 0;
      std::string diff = WithSpareDescriptors(workers, c.entities, c.spare, &rc);
      const bool expected = rc == c.alone || (workers > 1 && c.workersMayGetThrough && rc == NO_ERROR);
      if (!expected || !diff.empty()) {
        return std::to_string(workers) + " workers, " + Kind(c.entities) + ", " +
               std::to_string(c.spare) + " spare: rc " + std::to_string(rc) + " " + diff;
      }
    }
  }
  return "";
}

TEST(ParallelScan, RunningOutOfDescriptorsInAWorkerFailsTheCallWith4) {
  std::string answer = InOwnPidNamespace([]() -> std::string {
    Farm farm;
    if (!StartFarm(&farm)) return "the farm did not settle";
    return InNewestProcess(DescriptorCases);
  });
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// Allocations made by one call on a thread of its own (a fresh thread has
// no blocks grown by earlier calls), with the `planned`-th failing. A thread
// grows its blocks when it reads more than its share, so the slices are
// taken in turn: which thread reads what must not depend on which of them
// the system lets run first.
unsigned long AllocationsOfOneCall(ULONG workers, unsigned long planned, APIRET* rc,
                                   ULONG entities = kWithThreads) {
  unsigned long made = 0;
  std::thread([&] {
    Os2TestSetScanWorkers(workers);
    Os2TestTakeScanSlicesInTurn(true);
    const unsigned long before = Os2TestAllocationCount();
    Os2TestFailAllocation(planned);
    *rc = DosQuerySysState(entities, 0, 0, 0, gBuffer, sizeof gBuffer);
    made = Os2TestAllocationCount() - before;
    Os2TestFailAllocation(0);
    Os2TestTakeScanSlicesInTurn(false);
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
    for (ULONG entities : kBothKinds) {
      APIRET rc = NO_ERROR;
      const unsigned long total = AllocationsOfOneCall(kWorkers, 0, &rc, entities);
      // The calling thread's list, ids and own record, the slices of the
      // ids, and the records and names of every thread that reads.
      if (rc != NO_ERROR || total < 4 + 2 * kWorkers) {
        return "rc " + std::to_string(rc) + " with " + std::to_string(total) + " allocations";
      }
      for (unsigned long n = 1; n <= total + 1; ++n) {
        AllocationsOfOneCall(kWorkers, n, &rc, entities);
        if (rc != (n <= total ? ERROR_NOT_ENOUGH_MEMORY : NO_ERROR)) {
          return Kind(entities) + ": allocation " + std::to_string(n) + " of " +
                 std::to_string(total) + " failing: rc " + std::to_string(rc);
        }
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

std::string Describe(const NameAnswer& a) { return std::to_string(a.rc) + " " + a.name; }
void PrintTo(const NameAnswer& a, std::ostream* os) { *os << Describe(a); }

// For every listed process with a module: the answers from the names read
// with the list, then from the live processes, at full size, at the exact
// size and one byte short.
std::string NamesFromTheScanAgainstLive(ULONG workers, ULONG entities) {
  if (Scan(workers, entities) != NO_ERROR) return "the scan failed";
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
        return "process " + std::to_string(pids[i]) + ": " + Describe(scanned) + " from the scan, " +
               Describe(live[k]) + " live";
      }
    }
  }
  return "";
}

struct NameCase {
  pid_t pid;
  ULONG size;
  NameAnswer want;
};

// What the farm's own processes answer from the names read with the list.
std::string FarmNames(const std::vector<NameCase>& cases) {
  for (ULONG workers : {1u, 4u}) {
    if (Scan(workers, kAlone) != NO_ERROR) return "the scan failed";
    for (const NameCase& c : cases) {
      NameAnswer got = QueryName(PID(c.pid), c.size);
      if (!(got == c.want)) {
        return "process " + std::to_string(c.pid) + " in " + std::to_string(c.size) + ": " +
               Describe(got) + ", not " + Describe(c.want);
      }
    }
  }
  return "";
}

TEST(NamesFromTheScan, AnswerAsTheLiveProcessesDoWithAndWithoutTheRightsToTheLink) {
  std::string answer = InOwnPidNamespace(
      []() -> std::string {
        Farm farm;
        if (!StartFarm(&farm)) return "the farm did not settle";
        const std::string sleep = ExePath(farm.absolute);
        for (ULONG workers : {1u, 4u}) {
          for (ULONG entities : kBothKinds) {
            std::string diff = NamesFromTheScanAgainstLive(workers, entities);
            if (!diff.empty()) return "as root, " + std::to_string(workers) + " workers: " + diff;
          }
        }
        // In a buffer too short for the target: the target cut from the
        // front, whatever argv[0] says.
        const std::string argv0 = "/opt/some where/tool";
        const ULONG exact = ULONG(sleep.size() + 1);
        const NameAnswer cut = {NO_ERROR, "..." + sleep.substr(4)};
        std::string diff = FarmNames({{farm.zombie, 4096, {ERROR_INVALID_HANDLE, "x"}},
                                      {farm.absolute, 4096, {NO_ERROR, sleep}},
                                      {farm.relative, 4096, {NO_ERROR, sleep}},
                                      {farm.absolute, exact, {NO_ERROR, sleep}},
                                      {farm.absolute, exact - 1, cut},
                                      {farm.relative, exact - 1, cut},
                                      {farm.relative, 9, {NO_ERROR, "...sleep"}},
                                      {farm.relative, 8, {ERROR_BAD_LENGTH, "x"}}});
        if (!diff.empty()) return "as root: " + diff;
        // Another user may not read the links of root's processes.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
          return "setuid failed";
        }
        for (ULONG workers : {1u, 4u}) {
          diff = NamesFromTheScanAgainstLive(workers, kAlone);
          if (!diff.empty()) return "as nobody, " + std::to_string(workers) + " workers: " + diff;
        }
        diff = FarmNames({{farm.zombie, 4096, {ERROR_INVALID_HANDLE, "x"}},
                          {farm.absolute, 4096, {NO_ERROR, argv0}},
                          {farm.absolute, ULONG(argv0.size() + 1), {NO_ERROR, argv0}},
                          {farm.absolute, ULONG(argv0.size()), {NO_ERROR, "sleep"}},
                          {farm.relative, 4096, {NO_ERROR, "sleep"}},
                          {farm.relative, 6, {NO_ERROR, "sleep"}},
                          {farm.relative, 5, {ERROR_BAD_LENGTH, "x"}}});
        return diff.empty() ? "" : "as nobody: " + diff;
      },
      Needs::kRoot);
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// A child run as sleep, once it has become sleep.
pid_t StartSleep() {
  pid_t pid = StartSleepAs("sleep");
  for (int i = 0; i < 5000 && ExePath(pid).find("sleep") == std::string::npos; ++i) usleep(1000);
  return pid;
}

// The processes that end here stay zombies until the end of each test, so
// that their ids name them and no other process.
TEST(NamesFromTheScan, AreThoseOfTheListTheThreadWasLastAnswered) {
  const pid_t ended = StartSleep();
  const std::string sleep = ExePath(ended);
  ASSERT_NE(sleep, "");
  ASSERT_EQ(Scan(4), NO_ERROR);
  ASSERT_NE(Listed(PID(ended)), nullptr);
  alignas(8) unsigned char tiny[64];
  ASSERT_EQ(DosQuerySysState(0x17, 0, 0, 0, tiny, sizeof tiny), ERROR_BUFFER_OVERFLOW);
  ASSERT_TRUE(processids::EndAndHold(ended));
  // The last call answered 111, no list: the ended process is asked live.
  EXPECT_EQ(QueryName(PID(ended), 260), (NameAnswer{ERROR_INVALID_HANDLE, "x"}));
  // The retry is answered the list of that call, read while it ran.
  ASSERT_EQ(DosQuerySysState(0x17, 0, 0, 0, gBuffer, sizeof gBuffer), NO_ERROR);
  ASSERT_NE(Listed(PID(ended)), nullptr);
  EXPECT_EQ(QueryName(PID(ended), 260), (NameAnswer{NO_ERROR, sleep}));
  // An id the list does not hold is asked live.
  const pid_t later = StartSleep();
  EXPECT_EQ(QueryName(PID(later), 260), (NameAnswer{NO_ERROR, sleep}));
  ASSERT_TRUE(processids::EndAndHold(later));
  EXPECT_EQ(QueryName(PID(later), 260), (NameAnswer{ERROR_INVALID_HANDLE, "x"}));
  // A new list holds the ended process as it is now: dying, without a name.
  ASSERT_EQ(Scan(4), NO_ERROR);
  const QSPREC* now = Listed(PID(ended));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->status, kProcessStatusDying);
  EXPECT_EQ(QueryName(PID(ended), 260), (NameAnswer{ERROR_INVALID_HANDLE, "x"}));
  for (pid_t pid : {ended, later}) waitpid(pid, nullptr, 0);
}

TEST(NamesFromTheScan, EachThreadAnswersFromItsOwnLastList) {
  const pid_t ended = StartSleep();
  const std::string sleep = ExePath(ended);
  ASSERT_EQ(Scan(4), NO_ERROR);
  ASSERT_NE(Listed(PID(ended)), nullptr);
  ASSERT_TRUE(processids::EndAndHold(ended));
  // Another thread's list, read after the process ended, holds it dying,
  // without a name.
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
  waitpid(ended, nullptr, 0);
}

// Through the toolkit: snapshot A, then snapshot B on the same thread. The
// names come from the thread's last list, A's and then B's, which holds the
// ended process dying, without a name; a thread that took no snapshot asks
// the process itself.
TEST(NamesFromTheScan, ASnapshotShowsTheNameReadWithTheThreadsLastList) {
  const pid_t ended = StartSleep();
  const std::string sleep = ExePath(ended);
  denlo::StatusSnapshot* a = nullptr;
  denlo::StatusSnapshot* b = nullptr;
  ASSERT_EQ(denlo::CreateStatusSnapshot(&a, 0), NO_ERROR);
  ASSERT_TRUE(processids::EndAndHold(ended));
  denlo::ProcessDetails details;
  ASSERT_EQ(denlo::QueryProcessDetails(a, uint32_t(ended), &details, nullptr), NO_ERROR);
  EXPECT_STREQ(details.fullName, sleep.c_str());
  EXPECT_STREQ(details.processName, "sleep");
  // A second thread, which took no snapshot, gets the live name.
  denlo::ProcessDetails seen = {};
  std::thread([&] {
    (void)denlo::QueryProcessDetails(a, uint32_t(ended), &seen, nullptr);  // `seen` tells
  }).join();
  EXPECT_STREQ(seen.fullName, "");
  EXPECT_STREQ(seen.processName, "-zombie-");
  ASSERT_EQ(denlo::CreateStatusSnapshot(&b, 0), NO_ERROR);
  ASSERT_EQ(denlo::QueryProcessDetails(a, uint32_t(ended), &details, nullptr), NO_ERROR);
  EXPECT_STREQ(details.fullName, "");
  EXPECT_STREQ(details.processName, "-zombie-");
  ASSERT_EQ(denlo::QueryProcessDetails(b, uint32_t(ended), &details, nullptr), NO_ERROR);
  EXPECT_STREQ(details.fullName, "");
  EXPECT_STREQ(details.processName, "-zombie-");
  EXPECT_EQ(details.status, kProcessStatusDying);
  denlo::DestroyStatusSnapshot(a);
  denlo::DestroyStatusSnapshot(b);
  waitpid(ended, nullptr, 0);
}

// ------------------------------------------------------------ side paths
// Children of this test to look at: a sleep under an absolute argv[0], a
// process of three threads at nice 1 and one whose threads are shared.
class ScanSidePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    single_ = StartSleep("/opt/some where/tool");
    few_ = StartThreaded(3, 1);
    many_ = StartThreaded(kManyThreads);
    ASSERT_GT(single_, 0);
    ASSERT_GT(few_, 0);
    ASSERT_GT(many_, 0);
    // A sanitizer may run a thread of its own in each.
    fewThreads_ = ULONG(TaskIds(few_).size());
    manyThreads_ = ULONG(TaskIds(many_).size());
  }
  void TearDown() override {
    Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
    for (pid_t pid : {single_, few_, many_}) EndChild(pid);
  }
  static pid_t StartSleep(const char* argv0) {
    pid_t pid = StartSleepAs(argv0);
    for (int i = 0; i < 5000 && ExePath(pid).find("sleep") == std::string::npos; ++i) usleep(1000);
    return pid;
  }

  ULONG ThreadsOf(pid_t pid) const { return pid == single_ ? 1 : pid == few_ ? fewThreads_ : manyThreads_; }

  pid_t single_ = -1;
  pid_t few_ = -1;
  pid_t many_ = -1;
  ULONG fewThreads_ = 0;
  ULONG manyThreads_ = 0;
};

// What a scan showed of one process: the call's code, whether the process
// was listed, with how many threads, and its name in 260 bytes.
struct Seen {
  APIRET rc;
  bool listed;
  ULONG threads;
  NameAnswer name;
  bool operator==(const Seen& o) const {
    return rc == o.rc && listed == o.listed && threads == o.threads && name == o.name;
  }
};

std::string Describe(const Seen& s) {
  return "rc " + std::to_string(s.rc) + (s.listed ? ", listed with " : ", not listed, ") +
         std::to_string(s.threads) + " threads, name " + Describe(s.name);
}
void PrintTo(const Seen& s, std::ostream* os) { *os << Describe(s); }

Seen ScanFor(pid_t pid, ULONG workers, ULONG entities) {
  Seen seen = {Scan(workers, entities), false, 0, {0, ""}};
  if (seen.rc != NO_ERROR) return seen;
  if (!Malformed(entities).empty()) return {99, false, 0, {0, Malformed(entities)}};
  const QSPREC* p = Listed(PID(pid));
  if (p == nullptr) return seen;
  return {NO_ERROR, true, p->threadCount, QueryName(PID(pid), 260)};
}

constexpr int kEmpty = 0;  // the file reads nothing, as when its process ended

struct PlannedFault {
  Os2ProcFile file;
  int err;
};

// A file of `subject` (s: the sleep, f: three threads, m: shared threads)
// that fails, and what the scan then shows of the subject, with thread
// records and with the process records alone. A process that ended or that
// /proc refuses (on any of its files) is left out; any other failure is the
// call's. The threads of the other subjects must be listed as ever.
struct FaultCase {
  const char* what;
  char subject;
  std::vector<PlannedFault> faults;
  Seen withThreads;
  Seen alone;
};

std::vector<FaultCase> FaultCases(const std::string& sleep, ULONG few, ULONG many) {
  using F = Os2ProcFile;
  const Seen out = {NO_ERROR, false, 0, {0, ""}};
  const Seen argv0 = {NO_ERROR, true, 1, {NO_ERROR, "/opt/some where/tool"}};
  const Seen linked = {NO_ERROR, true, 1, {NO_ERROR, sleep}};
  const Seen noName = {NO_ERROR, true, 1, {ERROR_INVALID_HANDLE, "x"}};
  const Seen shortName = {NO_ERROR, true, 1, {NO_ERROR, "sleep"}};
  auto fails = [](APIRET rc) { return Seen{rc, false, 0, {0, ""}}; };
  auto threads = [&](ULONG n) { return Seen{NO_ERROR, true, n, {NO_ERROR, "x"}}; };
  return {
      {"stat ended", 's', {{F::kStat, ENOENT}}, out, out},
      {"stat gone", 's', {{F::kStat, ESRCH}}, out, out},
      {"stat empty", 's', {{F::kStat, kEmpty}}, out, out},
      {"stat EACCES", 's', {{F::kStat, EACCES}}, out, out},
      {"stat EPERM", 's', {{F::kStat, EPERM}}, out, out},
      {"stat EMFILE", 's', {{F::kStat, EMFILE}}, fails(4), fails(4)},
      {"stat ENFILE", 's', {{F::kStat, ENFILE}}, fails(4), fails(4)},
      {"stat ENOMEM", 's', {{F::kStat, ENOMEM}}, fails(8), fails(8)},
      {"stat EIO", 's', {{F::kStat, EIO}}, fails(31), fails(31)},
      {"no fault", 's', {}, linked, linked},
      {"exe ended", 's', {{F::kExe, ENOENT}}, noName, noName},
      {"exe gone", 's', {{F::kExe, ESRCH}}, noName, noName},
      {"exe EACCES", 's', {{F::kExe, EACCES}}, argv0, argv0},
      {"exe EPERM", 's', {{F::kExe, EPERM}}, argv0, argv0},
      {"exe EMFILE", 's', {{F::kExe, EMFILE}}, fails(4), fails(4)},
      {"exe EIO", 's', {{F::kExe, EIO}}, fails(31), fails(31)},
      {"cmdline EMFILE", 's', {{F::kExe, EACCES}, {F::kCmdline, EMFILE}}, fails(4), fails(4)},
      {"cmdline EACCES", 's', {{F::kExe, EPERM}, {F::kCmdline, EACCES}}, out, out},
      {"cmdline EPERM", 's', {{F::kExe, EACCES}, {F::kCmdline, EPERM}}, out, out},
      {"cmdline ended", 's', {{F::kExe, EACCES}, {F::kCmdline, ENOENT}}, out, out},
      {"cmdline empty", 's', {{F::kExe, EACCES}, {F::kCmdline, kEmpty}}, shortName, shortName},
      {"task ended", 'f', {{F::kTask, ENOENT}}, out, threads(few)},
      {"task EACCES", 'f', {{F::kTask, EACCES}}, out, threads(few)},
      {"task EMFILE", 'f', {{F::kTask, EMFILE}}, fails(4), threads(few)},
      {"threads ended", 'f', {{F::kThreadStat, ENOENT}}, threads(1), threads(few)},
      {"threads EPERM", 'f', {{F::kThreadStat, EPERM}}, out, threads(few)},
      {"threads EMFILE", 'f', {{F::kThreadStat, EMFILE}}, fails(4), threads(few)},
      {"ended before its last read", 'f', {{F::kStatAgain, kEmpty}}, out, threads(few)},
      {"gone before its last read", 'f', {{F::kStatAgain, ESRCH}}, out, threads(few)},
      {"last read EIO", 'f', {{F::kStatAgain, EIO}}, fails(31), threads(few)},
      {"shared: task ended", 'm', {{F::kTask, ENOENT}}, out, threads(many)},
      {"shared: threads ended", 'm', {{F::kThreadStat, ESRCH}}, threads(1), threads(many)},
      {"shared: threads EMFILE", 'm', {{F::kThreadStat, EMFILE}}, fails(4), threads(many)},
      {"shared: ended before its last read", 'm', {{F::kStatAgain, kEmpty}}, out,
       threads(many)},
  };
}

TEST_F(ScanSidePaths, EachFailureOfAFileLeavesTheProcessOutOrFailsTheCall) {
  const std::string sleep = ExePath(single_);
  ASSERT_NE(sleep, "");
  const size_t cases = FaultCases(sleep, 0, 0).size();
  for (size_t i = 0; i < cases; ++i) {
    for (ULONG entities : kBothKinds) {
      for (ULONG workers : {1u, 4u}) {
        // A sanitizer may start or end a thread of its own in a subject at
        // any time: a scan during which a count changed is taken again.
        FaultCase c{};
        pid_t subject = -1;
        Seen got;
        for (int attempt = 0; attempt < 5; ++attempt) {
          fewThreads_ = ULONG(TaskIds(few_).size());
          manyThreads_ = ULONG(TaskIds(many_).size());
          c = FaultCases(sleep, fewThreads_, manyThreads_)[i];
          subject = c.subject == 's' ? single_ : c.subject == 'f' ? few_ : many_;
          for (const PlannedFault& f : c.faults) Os2TestFailProcFile(f.file, PID(subject), f.err);
          got = ScanFor(subject, workers, entities);
          Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
          if (ULONG(TaskIds(few_).size()) == fewThreads_ &&
              ULONG(TaskIds(many_).size()) == manyThreads_) {
            break;
          }
        }
        const Seen want = entities == kAlone ? c.alone : c.withThreads;
        if (subject != single_) got.name = want.name;  // only the sleep's name is compared
        EXPECT_EQ(got, want) << c.what << ", " << Kind(entities) << ", " << workers << " workers";
        // The other subjects are listed whole.
        for (pid_t other : {single_, few_, many_}) {
          if (got.rc != NO_ERROR || other == subject) continue;
          const QSPREC* p = Listed(PID(other));
          EXPECT_TRUE(p != nullptr && p->threadCount == ThreadsOf(other))
              << c.what << ": process " << other << " listed with "
              << (p != nullptr ? p->threadCount : 0) << " threads, not " << ThreadsOf(other);
        }
      }
    }
  }
}

// A stat line of process or thread `pid` in state `state` with parent
// `parent`, session `session` and `threads` threads (stat field 20).
std::string StatLine(pid_t pid, char state, long parent, long session, int threads,
                     unsigned long long start = 1) {
  return std::to_string(pid) + " (sleep) " + state + " " + std::to_string(parent) + " " +
         std::to_string(pid) + " " + std::to_string(session) + " 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 " +
         std::to_string(threads) + " 0 " + std::to_string(start) + " 0\n";
}

// `line` (of StatLine) carried on to field 52 as the kernel writes it, with
// exit signal `exitSignal` (field 38): -1 for a thread other than its
// process's first.
std::string WholeStatLine(std::string line, int exitSignal) {
  line.pop_back();
  for (int field = 24; field <= 52; ++field) {
    line += " " + (field == 38 ? std::to_string(exitSignal) : std::string("0"));
  }
  return line + "\n";
}

// A task the kernel is releasing still reads for a moment after it was
// reaped: state X, or no thread left, mostly with parent 0 and session -1.
// It has ended: in no list, snapshot or name answer. A zombie with a
// parent stays, without a name. A thread being released leaves its place
// empty.
TEST_F(ScanSidePaths, ATaskBeingReleasedHasEnded) {
  using F = Os2ProcFile;
  const long self = long(getpid());
  const long session = long(getsid(0));
  const Seen out = {NO_ERROR, false, 0, {0, ""}};
  const struct {
    const char* what;
    F file;
    char subject;
    std::string line;
    Seen withThreads;
    Seen alone;
  } cases[] = {
      {"reaped, state X", F::kStat, 's', StatLine(single_, 'X', 0, -1, 0), out, out},
      {"state X with its parent", F::kStat, 's', StatLine(single_, 'X', self, session, 1), out, out},
      {"reaped zombie", F::kStat, 's', StatLine(single_, 'Z', 0, -1, 0), out, out},
      {"no thread left", F::kStat, 's', StatLine(single_, 'R', self, session, 0), out, out},
      {"a zombie with its parent", F::kStat, 's', StatLine(single_, 'Z', self, session, 1),
       {NO_ERROR, true, 1, {ERROR_INVALID_HANDLE, "x"}}, {NO_ERROR, true, 1, {ERROR_INVALID_HANDLE, "x"}}},
      // The records alone read no thread: the kernel's count stands (0: as ever).
      {"its threads released", F::kThreadStat, 'f', StatLine(few_, 'X', 0, -1, 0),
       {NO_ERROR, true, 1, {NO_ERROR, "x"}}, {NO_ERROR, true, 0, {NO_ERROR, "x"}}},
  };
  for (const auto& c : cases) {
    const pid_t subject = c.subject == 's' ? single_ : few_;
    for (ULONG entities : kBothKinds) {
      for (ULONG workers : {1u, 4u}) {
        const Seen given = entities == kAlone ? c.alone : c.withThreads;
        Seen want = given;
        Seen got;
        // A sanitizer may start or end a thread of its own in a subject: a
        // scan during which the count changed is taken again.
        for (int attempt = 0; attempt < 5; ++attempt) {
          const ULONG threads = ULONG(TaskIds(subject).size());
          want = given;
          if (want.listed && want.threads == 0) want.threads = threads;
          Os2TestSetProcFileText(c.file, PID(subject), c.line.c_str());
          got = ScanFor(subject, workers, entities);
          Os2TestFailProcFile(F::kStat, 0, 0);
          if (ULONG(TaskIds(subject).size()) == threads) break;
        }
        if (subject != single_) got.name = {NO_ERROR, "x"};
        EXPECT_EQ(got, want) << c.what << ", " << Kind(entities) << ", " << workers << " workers";
      }
    }
    if (c.subject != 's' || c.withThreads.listed) continue;
    // Asked live, through the fallback that reads its stat, and in a snapshot.
    Os2TestSetProcFileText(c.file, PID(subject), c.line.c_str());
    Os2TestFailProcFile(F::kExe, PID(subject), EACCES);
    EXPECT_EQ(QueryName(PID(subject), 260), (NameAnswer{ERROR_INVALID_HANDLE, "x"})) << c.what;
    denlo::StatusSnapshot* snapshot = nullptr;
    EXPECT_EQ(denlo::CreateStatusSnapshot(&snapshot, 0), NO_ERROR);
    EXPECT_EQ(denlo::QueryProcessDetails(snapshot, uint32_t(subject), nullptr, nullptr),
              ERROR_FILE_NOT_FOUND) << c.what;
    denlo::DestroyStatusSnapshot(snapshot);
    Os2TestFailProcFile(F::kStat, 0, 0);
  }
}

// /proc/ID answers for the id of any thread, though it lists processes
// only. When a listed process ends and its id goes to a thread of another
// before it is read, its stat is that thread's: here a thread of this
// test's own, as on a busy machine whose ids come back within a second.
// It names no process, so neither the list nor a snapshot holds it: a
// copy of the caller under the id of one of its threads, gone from the
// next copy. The same line of the caller's first thread is listed.
TEST_F(ScanSidePaths, AnIdThatNowNamesAThreadIsNoProcess) {
  std::promise<pid_t> started;
  std::promise<void> finish;
  std::future<void> finished = finish.get_future();
  std::thread other([&] {
    started.set_value(gettid());
    finished.wait();
  });
  const pid_t tid = started.get_future().get();
  // The line /proc shows under the id: the task's own, with the id in front.
  auto asSubject = [this](pid_t task) {
    const std::string line =
        testfiles::ReadFile("/proc/self/task/" + std::to_string(task) + "/stat");
    const size_t name = line.find(" (");
    return name == std::string::npos ? line : std::to_string(single_) + line.substr(name);
  };
  const std::string thread = asSubject(tid);
  const std::string first = asSubject(getpid());
  finish.set_value();
  other.join();
  const std::string head = std::to_string(single_) + " (";
  ASSERT_EQ(thread.rfind(head, 0), 0u) << thread;
  ASSERT_EQ(first.rfind(head, 0), 0u) << first;
  for (ULONG entities : kBothKinds) {
    for (ULONG workers : {1u, 4u}) {
      Os2TestSetProcFileText(Os2ProcFile::kStat, PID(single_), thread.c_str());
      const Seen got = ScanFor(single_, workers, entities);
      Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
      EXPECT_EQ(got, (Seen{NO_ERROR, false, 0, {0, ""}})) << Kind(entities) << ", " << workers
                                                          << " workers: " << thread;
      Os2TestSetProcFileText(Os2ProcFile::kStat, PID(single_), first.c_str());
      EXPECT_TRUE(ScanFor(single_, workers, entities).listed) << Kind(entities) << ", " << first;
      Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
    }
  }
  for (bool threads : {true, false}) {
    Os2TestSetProcFileText(Os2ProcFile::kStat, PID(single_), thread.c_str());
    denlo::StatusSnapshot* snapshot = nullptr;
    ASSERT_EQ(threads ? denlo::CreateStatusSnapshot(&snapshot, 0)
                      : denlo::CreateProcessRecordsSnapshot(&snapshot, 0),
              NO_ERROR);
    Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
    EXPECT_EQ(denlo::QueryProcessDetails(snapshot, uint32_t(single_), nullptr, nullptr),
              ERROR_FILE_NOT_FOUND) << (threads ? "with threads" : "records alone");
    EXPECT_EQ(denlo::QueryProcessDetails(snapshot, uint32_t(getpid()), nullptr, nullptr), NO_ERROR);
    denlo::DestroyStatusSnapshot(snapshot);
  }
}

// The name asked of the process itself, when no list answered it: a
// process /proc refuses is 5, one that ended 6, any other failure its code.
TEST_F(ScanSidePaths, TheLiveNameQueryTellsEndedRefusedAndFailed) {
  using F = Os2ProcFile;
  const std::string sleep = ExePath(single_);
  const struct {
    const char* what;
    std::vector<PlannedFault> faults;
    NameAnswer want;
  } cases[] = {
      {"no fault", {}, {NO_ERROR, sleep}},
      {"exe ended", {{F::kExe, ENOENT}}, {ERROR_INVALID_HANDLE, "x"}},
      {"exe EACCES", {{F::kExe, EACCES}}, {NO_ERROR, "/opt/some where/tool"}},
      {"exe EPERM", {{F::kExe, EPERM}}, {NO_ERROR, "/opt/some where/tool"}},
      {"exe EIO", {{F::kExe, EIO}}, {ERROR_GEN_FAILURE, "x"}},
      {"stat ended", {{F::kExe, EACCES}, {F::kStat, ENOENT}}, {ERROR_INVALID_HANDLE, "x"}},
      {"stat empty", {{F::kExe, EACCES}, {F::kStat, kEmpty}}, {ERROR_INVALID_HANDLE, "x"}},
      {"stat EACCES", {{F::kExe, EACCES}, {F::kStat, EACCES}}, {ERROR_ACCESS_DENIED, "x"}},
      {"stat EPERM", {{F::kExe, EPERM}, {F::kStat, EPERM}}, {ERROR_ACCESS_DENIED, "x"}},
      {"stat EMFILE", {{F::kExe, EACCES}, {F::kStat, EMFILE}}, {ERROR_TOO_MANY_OPEN_FILES, "x"}},
      {"cmdline EMFILE", {{F::kExe, EACCES}, {F::kCmdline, EMFILE}}, {ERROR_TOO_MANY_OPEN_FILES, "x"}},
      {"cmdline EPERM", {{F::kExe, EACCES}, {F::kCmdline, EPERM}}, {ERROR_ACCESS_DENIED, "x"}},
      {"cmdline empty", {{F::kExe, EACCES}, {F::kCmdline, kEmpty}}, {NO_ERROR, "sleep"}},
  };
  ASSERT_EQ(DosQuerySysState(kAlone, 0, 0, 0, nullptr, 0), ERROR_INVALID_PARAMETER);
  for (const auto& c : cases) {
    for (const PlannedFault& f : c.faults) Os2TestFailProcFile(f.file, PID(single_), f.err);
    const NameAnswer got = QueryName(PID(single_), 260);
    Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
    EXPECT_EQ(got, c.want) << c.what << ": " << Describe(got);
  }
}

// The process records alone read nothing of any thread: the kernel's count
// (stat field 20, here beside a nice of 1 in field 19) stands in the record.
TEST_F(ScanSidePaths, TheProcessRecordsAloneCarryTheKernelsCountAndReadNoThread) {
  for (ULONG workers : {1u, 4u}) {
    // Taken again when a sanitizer started or ended a thread meanwhile.
    ULONG fewThreads = 0;
    ULONG manyThreads = 0;
    Seen few{};
    Seen many{};
    APIRET withThreads = NO_ERROR;
    for (int attempt = 0; attempt < 5; ++attempt) {
      fewThreads = ULONG(TaskIds(few_).size());
      manyThreads = ULONG(TaskIds(many_).size());
      Os2TestFailProcFile(Os2ProcFile::kTask, PID(few_), EMFILE);
      Os2TestFailProcFile(Os2ProcFile::kThreadStat, PID(many_), EMFILE);
      few = ScanFor(few_, workers, kAlone);
      many = ScanFor(many_, workers, kAlone);
      withThreads = Scan(workers, kWithThreads);
      Os2TestFailProcFile(Os2ProcFile::kStat, 0, 0);
      if (ULONG(TaskIds(few_).size()) == fewThreads &&
          ULONG(TaskIds(many_).size()) == manyThreads) {
        break;
      }
    }
    EXPECT_EQ(few.rc, NO_ERROR);
    EXPECT_EQ(few.threads, fewThreads);
    EXPECT_EQ(many.threads, manyThreads);
    EXPECT_EQ(withThreads, ERROR_TOO_MANY_OPEN_FILES);
  }
}

// ------------------------------------------------------------ the toolkit
TEST(SnapshotThreads, AProcessOfManyThreadsIsListedWithEveryThreadWhateverTheWorkers) {
  const pid_t many = StartThreaded(3 * kManyThreads);
  ASSERT_GT(many, 0);
  for (ULONG workers : {1u, 2u, 16u}) {
    Os2TestSetScanWorkers(workers);
    // A sanitizer may start or end a thread of its own in the subject at
    // any time: snapshots during which its threads changed are taken again.
    std::set<TID> ids;
    std::vector<denlo::ThreadEntry> threads;
    uint32_t count = 0;
    denlo::ProcessDetails details{};
    APIRET recordsList = NO_ERROR;
    for (int attempt = 0; attempt < 5; ++attempt) {
      ids = TaskIds(many);
      denlo::StatusSnapshot* s = nullptr;
      ASSERT_EQ(denlo::CreateStatusSnapshot(&s, 0), NO_ERROR);
      count = 0;
      ASSERT_EQ(denlo::QueryThreadList(s, uint32_t(many), nullptr, &count), NO_ERROR);
      threads.assign(count, denlo::ThreadEntry{});
      ASSERT_EQ(denlo::QueryThreadList(s, uint32_t(many), threads.data(), &count), NO_ERROR);
      denlo::DestroyStatusSnapshot(s);
      // The program's snapshot counts them and lists none.
      ASSERT_EQ(denlo::CreateProcessRecordsSnapshot(&s, 0), NO_ERROR);
      ASSERT_EQ(denlo::QueryProcessDetails(s, uint32_t(many), &details, nullptr), NO_ERROR);
      uint32_t none = 0;
      recordsList = denlo::QueryThreadList(s, uint32_t(many), nullptr, &none);
      denlo::DestroyStatusSnapshot(s);
      if (TaskIds(many) == ids) break;
    }
    std::set<TID> listed;
    for (const denlo::ThreadEntry& t : threads) listed.insert(t.tid);
    EXPECT_EQ(listed, ids) << workers << " workers";
    EXPECT_EQ(count, ids.size()) << workers << " workers";
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.at(0).tid, TID(many));
    EXPECT_EQ(details.threadCount, ids.size());
    EXPECT_EQ(recordsList, ERROR_INVALID_PARAMETER);
  }
  Os2TestSetScanWorkers(0);
  EndChild(many);
}

// The calling process lives while it asks, so no list may leave it out,
// whatever its threads do while it is read: one that ends (its stat
// missing, gone or empty), one being released, threads that come and go.
// Every refresh of a snapshot holds it, read alone or with workers.
TEST(CallerOfTheScan, EveryRefreshHoldsItWhateverItsThreadsDo) {
  using F = Os2ProcFile;
  const PID self = PID(getpid());
  const std::string released = StatLine(getpid(), 'X', 0, -1, 0);
  const struct {
    const char* what;
    bool fails;        // each of its threads' stat fails with `err` (kEmpty: reads nothing)
    int err;
    const char* text;  // or reads `text` in place of the file
  } cases[] = {
      {"as they are", false, 0, nullptr},
      {"each thread ended", true, ENOENT, nullptr},
      {"each thread gone", true, ESRCH, nullptr},
      {"each thread's stat empty", true, kEmpty, nullptr},
      {"each thread released", false, 0, released.c_str()},
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> coming;
  for (int i = 0; i < 3; ++i) {
    coming.emplace_back([&stop] {
      while (!stop.load()) std::thread([] {}).join();
    });
  }
  for (const auto& c : cases) {
    for (ULONG workers : {1u, 4u}) {
      Os2TestSetScanWorkers(workers);
      if (c.fails) Os2TestFailProcFile(F::kThreadStat, self, c.err);
      if (c.text != nullptr) Os2TestSetProcFileText(F::kThreadStat, self, c.text);
      denlo::StatusSnapshot* snapshot = nullptr;
      APIRET rc = denlo::CreateStatusSnapshot(&snapshot, 8);
      for (int round = 0; round < 20 && rc == NO_ERROR; ++round) {
        void* area = nullptr;
        rc = denlo::QueryProcessDetails(snapshot, self, nullptr, &area);
        uint32_t refreshed = 0;
        if (rc == NO_ERROR) rc = denlo::RefreshStatusSnapshot(snapshot, 0, &refreshed);
      }
      denlo::DestroyStatusSnapshot(snapshot);
      Os2TestFailProcFile(F::kStat, 0, 0);
      Os2TestSetScanWorkers(0);
      EXPECT_EQ(rc, NO_ERROR) << c.what << ", " << workers << " workers";
    }
  }
  stop = true;
  for (std::thread& t : coming) t.join();
}

// ------------------------------------------------------------ ending a tree
// A sleeper that blocks SIGTERM, so that a SIGTERM sent to it stays pending
// where the test can see it.
void SleepDeaf() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  for (;;) pause();
}

// Whether process `pid` has a SIGTERM pending (its ShdPnd mask).
bool TermPending(pid_t pid) {
  const std::string status = testfiles::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("ShdPnd:\t");
  const unsigned long long mask =
      at != std::string::npos ? std::strtoull(status.c_str() + at + 8, nullptr, 16) : 0;
  return ((mask >> (SIGTERM - 1)) & 1) != 0;
}

// Whether process `pid` has ended now: gone, or a zombie nobody reaps.
bool Gone(pid_t pid) {
  const std::string text = testfiles::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return text == "<missing>" || (close != std::string::npos && text.compare(close, 3, ") Z") == 0);
}

// Whether process `pid` has ended, once it has, or after 5 s.
bool Ended(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    if (Gone(pid)) return true;
    usleep(1000);
  }
  return false;
}

// In a pid namespace of its own: a sleeper deaf to SIGTERM, forked with id
// `id`, or -1. A sanitizer's runtime may start a thread in each new process,
// which can take the id meant for the next: a process that did not get the
// id is ended, and the fork made again.
pid_t DeafSleeperWithId(pid_t id) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!WriteText("/proc/sys/kernel/ns_last_pid", std::to_string(id - 1))) return -1;
    const pid_t child = fork();
    if (child == 0) SleepDeaf();
    // Such a thread starts before the fork returns in the child, so once its
    // main thread sleeps, no further id goes to the new process.
    const std::string main = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/stat";
    for (int i = 0; i < 5000 && child == id; ++i) {
      const std::string text = testfiles::ReadFile(main);
      const size_t close = text.rfind(')');
      if (close != std::string::npos && text.compare(close, 3, ") S") == 0) break;
      usleep(1000);
    }
    if (child == id || child < 0) return child;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  return -1;
}

// The root R of the tree, a child of this process: it reaps its children
// as they end, starts three sleepers C1 to C3, and then, for each id it
// reads from `ask`, a sleeper deaf to SIGTERM with that id, whose pid it
// writes back to `tell`.
pid_t StartRoot(int ask, int tell) {
  const pid_t root = fork();
  if (root != 0) return root;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGCHLD, SIG_IGN);
  for (int i = 0; i < 3; ++i) {
    pid_t child = fork();
    if (child == 0) SleepForever();
    if (write(tell, &child, sizeof child) != ssize_t(sizeof child)) _exit(1);
  }
  for (pid_t id; read(ask, &id, sizeof id) == ssize_t(sizeof id);) {
    signal(SIGCHLD, SIG_DFL);  // a child that did not get the id is reaped here
    const pid_t child = DeafSleeperWithId(id);
    signal(SIGCHLD, SIG_IGN);
    if (write(tell, &child, sizeof child) != ssize_t(sizeof child)) _exit(1);
  }
  _exit(0);
}

// The ids each case's tree end signalled (recorded, not sent), with the
// layer's steps for them failing or reading as `plan` says; the tree is the
// root's, or the stranger's at C1's id.
struct EndCase {
  const char* what;
  std::function<void()> plan;
  APIRET rc;
  std::vector<PID> ended;
  bool ofTheStranger = false;
};

// The tree of StartRoot in a snapshot, then C1's id given to a process of
// another parent and C2's to a new child of the root: only its start tells
// that one from the process of the snapshot.
struct ReusedTree {
  pid_t root = -1;
  pid_t c[3] = {-1, -1, -1};
  pid_t strangers[2] = {-1, -1};  // at the ids of C1 and C2
  denlo::StatusSnapshot* snapshot = nullptr;
};

std::string MakeReusedTree(ReusedTree* t) {
  int ask[2];
  int tell[2];
  if (pipe(ask) != 0 || pipe(tell) != 0) return "pipe failed";
  t->root = StartRoot(ask[0], tell[1]);
  for (pid_t& child : t->c) {
    if (read(tell[0], &child, sizeof child) != ssize_t(sizeof child)) return "no child of the root";
  }
  // Asleep, every thread (a sanitizer may run one of its own in each).
  for (int i = 0; i < 5000 && (ThreadsAsleep(t->root) == 0 || ThreadsAsleep(t->c[0]) == 0 ||
                               ThreadsAsleep(t->c[1]) == 0 || ThreadsAsleep(t->c[2]) == 0); ++i) {
    usleep(1000);
  }
  if (denlo::CreateStatusSnapshot(&t->snapshot, 0) != NO_ERROR) return "no snapshot";
  usleep(50000);  // every process from here on starts at a later tick of the clock
  kill(t->c[0], SIGKILL);
  kill(t->c[1], SIGKILL);
  const std::string stat0 = "/proc/" + std::to_string(t->c[0]) + "/stat";
  const std::string stat1 = "/proc/" + std::to_string(t->c[1]) + "/stat";
  for (int i = 0; i < 5000 && (testfiles::Exists(stat0) || testfiles::Exists(stat1)); ++i) usleep(1000);
  // The higher id first: a thread that a sanitizer starts in a new process
  // takes the next free id above the process's own.
  auto ofTheRoot = [&] {
    pid_t asked = t->c[1];
    if (write(ask[1], &asked, sizeof asked) != ssize_t(sizeof asked) ||
        read(tell[0], &t->strangers[1], sizeof t->strangers[1]) != ssize_t(sizeof t->strangers[1])) {
      t->strangers[1] = -1;
    }
  };
  if (t->c[1] > t->c[0]) ofTheRoot();
  t->strangers[0] = DeafSleeperWithId(t->c[0]);
  if (t->c[1] < t->c[0]) ofTheRoot();
  if (t->strangers[0] != t->c[0] || t->strangers[1] != t->c[1]) {
    return "skip: ns_last_pid gave " + std::to_string(t->strangers[0]) + " and " +
           std::to_string(t->strangers[1]);
  }
  return "";
}

// The signals each tree end would send (recorded, not sent), with the
// layer's steps failing or reading as each case plans.
std::string RecordedEnds(const ReusedTree& t) {
  using F = Os2ProcFile;
  const PID r = PID(t.root);
  const PID c3 = PID(t.c[2]);
  const std::string otherParent = StatLine(t.c[2], 'S', 1, 1, 1);
  const std::string laterStart = StatLine(t.c[2], 'S', t.root, 1, 1, ~0ULL >> 1);
  const std::string aThread = WholeStatLine(StatLine(t.c[2], 'S', t.root, 1, 2), -1);
  const EndCase cases[] = {
      {"as the kernel has them", [] {}, NO_ERROR, {c3, r}},
      {"without process descriptors",
       [&] {
         for (pid_t pid : {t.root, t.c[0], t.c[1], t.c[2]}) Os2TestFailProcFile(F::kProcessFd, PID(pid), ENOSYS);
       },
       NO_ERROR, {c3, r}},
      {"C3 of another parent", [&] { Os2TestSetProcFileText(F::kStat, c3, otherParent.c_str()); },
       NO_ERROR, {r}},
      {"C3 started later", [&] { Os2TestSetProcFileText(F::kStat, c3, laterStart.c_str()); },
       NO_ERROR, {r}},
      // Its id given to a thread of another child of the root: no process.
      {"C3's id now a thread", [&] { Os2TestSetProcFileText(F::kStat, c3, aThread.c_str()); },
       NO_ERROR, {r}},
      {"no descriptor left for the root", [&] { Os2TestFailProcFile(F::kProcessFd, r, EMFILE); },
       ERROR_TOO_MANY_OPEN_FILES, {c3}},
      {"C3 ended before its signal", [&] { Os2TestFailProcFile(F::kSignal, c3, ESRCH); }, NO_ERROR,
       {r}},
      // A root that is no longer the snapshot's gets nothing either.
      {"C1's stranger as the root", [] {}, ERROR_INVALID_PROCID, {}, true},
  };
  for (const EndCase& e : cases) {
    PID log[8];
    ULONG count = 0;
    Os2TestRecordKills(log, 8, &count);
    e.plan();
    const PID top = e.ofTheStranger ? PID(t.strangers[0]) : r;
    const APIRET rc = denlo::KillProcessTree(t.snapshot, top, 1);
    Os2TestFailProcFile(F::kStat, 0, 0);
    Os2TestRecordKills(nullptr, 0, nullptr);
    std::vector<PID> ended(log, log + std::min<ULONG>(count, 8));
    if (rc != e.rc || ended != e.ended) {
      std::string got;
      for (PID pid : ended) got += " " + std::to_string(pid);
      return std::string(e.what) + ": rc " + std::to_string(rc) + ", signalled" + got;
    }
  }
  return "";
}

// Sent for real: the root and C3 end, the strangers hold no SIGTERM.
std::string SentEnds(const ReusedTree& t) {
  if (denlo::KillProcessTree(t.snapshot, PID(t.root), 1) != NO_ERROR) return "the signals were not sent";
  int status = 0;
  if (waitpid(t.root, &status, 0) != t.root || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
    return "the root did not end by SIGTERM: " + std::to_string(status);
  }
  if (!Ended(t.c[2])) return "C3 did not end";
  for (pid_t pid : t.strangers) {
    // Not whether its threads sleep: a sanitizer's own one wakes now and then.
    if (TermPending(pid) || Gone(pid)) return "stranger " + std::to_string(pid) + " was signalled";
  }
  return "";
}

std::string EndTheTreeOverReusedIds() {
  ReusedTree tree;
  std::string answer = MakeReusedTree(&tree);
  if (answer.empty()) answer = RecordedEnds(tree);
  if (answer.empty()) answer = SentEnds(tree);
  if (tree.snapshot != nullptr) denlo::DestroyStatusSnapshot(tree.snapshot);
  return answer;
}

// In a pid namespace of its own, where ids come back at will.
TEST(EndingATree, AnIdGivenToAnotherProcessSinceTheSnapshotIsLeftAlone) {
  const std::string answer = InOwnPidNamespace(EndTheTreeOverReusedIds);
  if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

// ------------------------------------------------------------ workers
// A cgroup tree as the scan reads it, made up below a directory of the
// test: its /proc/self/mountinfo, /proc/self/cgroup and files of the cgroup
// mounts.
struct CgroupCase {
  const char* what;
  const char* mountinfo;
  const char* cgroup;
  std::vector<std::pair<std::string, std::string>> files;  // below the root
  unsigned quota;  // the CPUs it allows; 0: no quota
};

const char kUnrelatedMounts[] =
    "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "22 21 0:5 / /proc rw - proc proc rw\n";
const char kV2Mount[] = "30 21 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";

const CgroupCase kCgroupCases[] = {
    {"no cgroup at all", "", "", {}, 0},
    {"v2, one CPU", kV2Mount, "0::/a/b\n", {{"sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"}}, 1},
    {"v2, one and a half", kV2Mount, "0::/a/b\n", {{"sys/fs/cgroup/a/b/cpu.max", "150000 100000\n"}}, 2},
    {"v2, the parent's quota",
     kV2Mount,
     "0::/a/b\n",
     {{"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
     2},
    {"v2, the child's quota",
     kV2Mount,
     "0::/a/b\n",
     {{"sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
     3},
    {"v2, no quota", kV2Mount, "0::/a/b\n", {{"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 0},
    {"v2, seen from a cgroup namespace",
     "30 21 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
     "0::/a/b\n",
     {{"sys/fs/cgroup/b/cpu.max", "200000 100000\n"}},
     2},
    {"v2, a blank in the mount point",
     "30 21 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
     "0::/a\n",
     {{"sys/fs/my cgroup/a/cpu.max", "100000 100000\n"}},
     1},
    {"v1 beside an empty v2",
     "31 21 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
     "32 21 0:28 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
     "5:memory:/y\n4:cpu,cpuacct:/x\n0::/\n",
     {{"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "50000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cgroup.controllers", "\n"}},
     1},
    // At the usual places, where mountinfo need not be read.
    {"v2 at its usual place",
     "",
     "0::/a\n",
     {{"sys/fs/cgroup/a/cgroup.controllers", "cpu\n"}, {"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
     1},
    {"v1 at its usual place",
     "",
     "3:cpu:/x\n",
     {{"sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1, no quota",
     "31 21 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
     "1:cpu:/x\n",
     {{"sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1, cpuacct is not cpu",
     "31 21 0:27 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
     "32 21 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
     "2:cpuacct:/x\n1:cpu:/x\n",
     {{"sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "50000\n"},
      {"sys/fs/cgroup/cpuacct/x/cpu.cfs_period_us", "100000\n"}},
     0},
};

bool MakeFile(const std::string& root, const std::string& relative, const std::string& text) {
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string dir = root + "/" + relative.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return testfiles::WriteFile(root + "/" + relative, text);
}

bool MakeCgroups(const std::string& root, const CgroupCase& c) {
  if (mkdir(root.c_str(), 0700) != 0) return false;
  bool made = MakeFile(root, "proc/self/mountinfo", std::string(kUnrelatedMounts) + c.mountinfo) &&
              MakeFile(root, "proc/self/cgroup", c.cgroup);
  for (const auto& file : c.files) made = made && MakeFile(root, file.first, file.second);
  return made;
}

unsigned AffinityCount() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

// The threads a scan with thread records reads with, on a system whose
// threads would keep every processor busy.
ULONG WorkersChosen() {
  if (Scan(0, kWithThreads) != NO_ERROR) return 0;
  return Os2TestScanThreadsUsed();
}

TEST(ScanWorkers, FollowTheAffinityAndTheCgroupQuota) {
  constexpr unsigned kMostWorkers = 16;
  const pid_t many = StartThreaded(int(kMostWorkers) * 32 + kManyThreads);
  ASSERT_GT(many, 0);
  const char* tmp = std::getenv("TMPDIR");
  testfiles::TempDir dir(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  ASSERT_FALSE(dir.path().empty());
  const unsigned cpus = std::min(AffinityCount(), kMostWorkers);
  int n = 0;
  for (const CgroupCase& c : kCgroupCases) {
    const std::string root = dir.path() + "/" + std::to_string(n++);
    ASSERT_TRUE(MakeCgroups(root, c)) << c.what;
    Os2TestSetCgroupRoot(root.c_str());
    const unsigned want = c.quota != 0 ? std::min(c.quota, cpus) : cpus;
    EXPECT_EQ(WorkersChosen(), want) << c.what;
  }
  // Two processors of the affinity, with and without a quota of one.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) >= 3) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &two), ++taken;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    Os2TestSetCgroupRoot((dir.path() + "/0").c_str());
    EXPECT_EQ(WorkersChosen(), 2u) << "two processors";
    Os2TestSetCgroupRoot((dir.path() + "/1").c_str());
    EXPECT_EQ(WorkersChosen(), 1u) << "two processors, a quota of one";
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  }
  Os2TestSetCgroupRoot(nullptr);
  EXPECT_LE(WorkersChosen(), cpus) << "the system's own";
  EndChild(many);
}

// A FIFO in place of a file that the count of processors reads is a
// missing file, with or without an idle writer on it: no quota is known
// and the affinity alone counts. Each look runs in a fork that an alarm
// would end, so that a read that waits fails the test.
TEST(ScanWorkers, AFifoInPlaceOfACgroupFileIsAMissingFile) {
  const struct {
    CgroupCase tree;
    const char* fifo;  // below the root
    bool fed;          // an idle writer holds the FIFO open
  } cases[] = {
      {{"cpu.max", "", "0::/a\n", {{"sys/fs/cgroup/a/cgroup.controllers", "cpu\n"}}, 0},
       "sys/fs/cgroup/a/cpu.max", true},
      {{"cpu.cfs_quota_us", "", "3:cpu:/x\n", {{"sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}}, 0},
       "sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", false},
      {{"/proc/self/cgroup", kV2Mount, "", {}, 0}, "proc/self/cgroup", true},
      {{"/proc/self/mountinfo", "", "0::/a/b\n", {{"sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"}}, 0},
       "proc/self/mountinfo", false},
  };
  constexpr unsigned kMostWorkers = 16;
  const pid_t many = StartThreaded(int(kMostWorkers) * 32 + kManyThreads);
  ASSERT_GT(many, 0);
  testfiles::TempDir dir;
  const unsigned cpus = std::min(AffinityCount(), kMostWorkers);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tree.what) + (c.fed ? ", with an idle writer" : ""));
    const std::string root = dir.path() + "/" + std::to_string(n++);
    ASSERT_TRUE(MakeCgroups(root, c.tree));
    const std::string fifo = root + "/" + c.fifo;
    unlink(fifo.c_str());
    ASSERT_TRUE(MakeFile(root, c.fifo, "")) << "the FIFO's directories";
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = c.fed ? open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    ASSERT_EQ(writer >= 0, c.fed);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      Os2TestSetCgroupRoot(root.c_str());
      _exit(int(WorkersChosen()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (writer >= 0) close(writer);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the count waited (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(unsigned(WEXITSTATUS(status)), cpus);
  }
  EndChild(many);
}

// Every signal a thread can block: what it blocks once it blocks them all.
sigset_t gBlockable;
// The workers that started, and a signal that one of them started with
// unblocked (0 while none did).
std::atomic<ULONG> gWorkersStarted{0};
std::atomic<int> gOpenSignal{0};

void NoteSignalsOfWorker() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  ++gWorkersStarted;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&gBlockable, signal) == 1 && sigismember(&mask, signal) != 1) {
      gOpenSignal = signal;
      break;
    }
  }
}

// A worker must never run a signal handler of the calling program: a
// toolkit user's handler may use descriptors that a worker's table does not
// hold. So every worker starts with every signal blocked, whatever the
// calling thread blocks.
TEST(ScanWorkers, StartWithEverySignalBlocked) {
  std::thread([] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    pthread_sigmask(SIG_SETMASK, nullptr, &gBlockable);
  }).join();
  sigset_t none;
  sigset_t before;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);
  const pid_t many = StartThreaded(kManyThreads);  // chunks of threads for every worker
  ULONG workers = 0;
  Os2TestOnScanWorkerStart(NoteSignalsOfWorker);
  for (ULONG entities : kBothKinds) {
    EXPECT_EQ(Scan(4, entities), NO_ERROR);
    workers += Os2TestScanThreadsUsed() - 1;
  }
  Os2TestOnScanWorkerStart(nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EndChild(many);
  EXPECT_EQ(workers, 6u) << "3 workers in each scan";
  EXPECT_EQ(gWorkersStarted, workers);
  EXPECT_EQ(gOpenSignal, 0) << "a worker started with signal " << gOpenSignal << " unblocked";
}

}  // namespace
