// SPDX-License-Identifier: MIT
// Finds itself through the toolkit from THREADS threads at once, each with
// snapshots of its own (create, list, details, user area, thread list,
// refresh, destroy; a few rounds), while its own global names stay its own.
//
//   denlo_outside PARENT_PID THREADS
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// Names a program may have from elsewhere; the toolkit's header must not
// use them.
#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUFFER_OVERFLOW 111

#include <denlo/proc.h>

#include "clash.h"

// What a program that needs a given toolkit tests before it compiles a call.
#if DENLO_TOOLKIT_VERSION_MAJOR != 1 || DENLO_TOOLKIT_VERSION_MINOR < 5
#error "denlo_outside is written for toolkit 1.5 or a later 1.x"
#endif

namespace {

constexpr int kRounds = 5;
// The leading slash makes the tail match a whole file name, so a program called my_denlo_outside
// is no match. kOwnName + 1 is the bare name without the slash.
constexpr char kOwnName[] = "/denlo_outside";
// Room for exactly the one 64-bit mark that CheckUserArea writes and reads back.
constexpr std::uint32_t kUserSize = sizeof(std::uint64_t);

// All workers start together and none ends before all are done, so every
// snapshot sees all of this process's threads.
class Gate {
 public:
  explicit Gate(int parties) : waiting_(parties) {}
  void Pass() {
    // A gate serves once, since the count is not set back after it opens. The last party brings it
    // to 0, wakes the others and passes its own wait at once. The predicate is tested under the
    // mutex, so a spurious wakeup sends a waiter back to sleep.
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) open_.notify_all();
    open_.wait(lock, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_;
};

// Each worker is written by its own thread alone and read by RunThreads after the join, so
// failures needs no lock.
struct Worker {
  int number;
  std::uint32_t parentPid;
  std::uint32_t minimumThreads;
  int failures;
};

// Hands ok back, so a caller can stop where later checks would rest on a failed one, or go on and
// collect more failures.
bool Check(Worker* w, bool ok, const char* what, std::uint32_t code) {
  if (!ok) {
    std::printf("thread %d: %s (code %u)\n", w->number, what, code);
    ++w->failures;
  }
  return ok;
}

bool EndsWith(const char* text, const char* tail) {
  // The lengths are compared first: with a text shorter than the tail, text + a - b would point
  // before the text.
  const std::size_t a = std::strlen(text);
  const std::size_t b = std::strlen(tail);
  return a >= b && std::strcmp(text + a - b, tail) == 0;
}

// This process among the ones named like it: the one whose parent is ours.
bool FindSelf(Worker* w, denlo::StatusSnapshot* s, denlo::ProcessDetails* self) {
  // n counts the matches of the name, not the records. The loop ends at the match with the right
  // parent, or with a failure once the matches run out.
  for (std::uint32_t n = 0;; ++n) {
    const std::uint32_t rc = denlo::QueryProcessDetailsByModule(s, kOwnName, n, self);
    if (!Check(w, rc == denlo::kNoError, "not found by its module name", rc)) return false;
    if (self->parentPid == w->parentPid) break;
  }
  return Check(w, EndsWith(self->fullName, kOwnName), "a path of another name", 0) &&
         Check(w, std::strcmp(denlo::ExeNameOf(self), kOwnName + 1) == 0, "exeName", 0);
}

void CheckListed(Worker* w, denlo::StatusSnapshot* s, std::uint32_t pid) {
  std::uint32_t count = 0;
  // A null list asks for the count alone. The second call then fills a list of that size and must
  // give the same count, because both read the one snapshot.
  std::uint32_t rc = denlo::EnumChildPids(s, denlo::kAnyParent, nullptr, &count);
  if (!Check(w, rc == denlo::kNoError && count > 0, "counting all processes", rc)) return;
  std::vector<std::uint32_t> pids(count);
  const std::uint32_t counted = count;
  rc = denlo::EnumChildPids(s, denlo::kAnyParent, pids.data(), &count);
  Check(w, rc == denlo::kNoError && count == counted, "listing all processes", rc);
  std::set<std::uint32_t> all(pids.begin(), pids.end());
  // A set drops duplicates, so a size equal to the count shows that no id was listed twice.
  Check(w, all.size() == counted && all.count(pid) == 1, "own id in the list", 0);
  count = 0;
  rc = denlo::EnumChildPids(s, w->parentPid, nullptr, &count);
  Check(w, rc == denlo::kNoError && count >= 1, "counting the parent's children", rc);
}

void CheckThreads(Worker* w, denlo::StatusSnapshot* s, const denlo::ProcessDetails& self) {
  std::uint32_t count = 0;
  std::uint32_t rc = denlo::QueryThreadList(s, self.pid, nullptr, &count);
  // Both numbers come from the same copy and must agree exactly, even if threads have started or
  // ended in the system since.
  if (!Check(w, rc == denlo::kNoError && count == self.threadCount, "counting threads", rc)) return;
  Check(w, count >= w->minimumThreads, "fewer threads than run", count);
  std::vector<denlo::ThreadEntry> threads(count);
  rc = denlo::QueryThreadList(s, self.pid, threads.data(), &count);
  Check(w, rc == denlo::kNoError && count == self.threadCount, "listing threads", rc);
  std::set<std::uint32_t> tids;
  for (const denlo::ThreadEntry& t : threads) tids.insert(t.tid);
  // On Linux the first thread of a process has the process id as its thread id, so the list must
  // hold self.pid.
  Check(w, tids.size() == count && tids.count(self.pid) == 1, "thread ids", 0);
}

// The user area is the snapshot's own: what this thread writes stays until
// its own refresh, which zeroes it.
void CheckUserArea(Worker* w, denlo::StatusSnapshot* s, std::uint32_t pid) {
  void* area = nullptr;
  std::uint32_t rc = denlo::QueryProcessDetails(s, pid, nullptr, &area);
  if (!Check(w, rc == denlo::kNoError && area != nullptr, "user area", rc)) return;
  // The mark differs per worker, for example 0x5EED0003 for thread 3, so an area shared between
  // snapshots would show another worker's value.
  const std::uint64_t mark = 0x5EED0000u + static_cast<std::uint64_t>(w->number);
  std::uint64_t value = 0;
  std::memcpy(&value, area, sizeof value);
  Check(w, value == 0, "a fresh user area not zero", 0);
  std::memcpy(area, &mark, sizeof mark);
  // Gives the other workers a chance to write their marks between this write and the read after
  // it.
  std::this_thread::yield();
  std::memcpy(&value, area, sizeof value);
  Check(w, value == mark, "user area changed by someone else", 0);
  std::uint32_t refreshed = 0;
  rc = denlo::RefreshStatusSnapshot(s, 0, &refreshed);
  if (!Check(w, rc == denlo::kNoError && refreshed == 1, "refresh", rc)) return;
  // The area is asked for again, as the address from before the refresh belongs to the replaced
  // copy.
  rc = denlo::QueryProcessDetails(s, pid, nullptr, &area);
  if (!Check(w, rc == denlo::kNoError && area != nullptr, "user area after refresh", rc)) return;
  std::memcpy(&value, area, sizeof value);
  Check(w, value == 0, "user area not zeroed by the refresh", 0);
}

void Round(Worker* w) {
  denlo::StatusSnapshot* s = nullptr;
  const std::uint32_t rc = denlo::CreateStatusSnapshot(&s, kUserSize);
  if (Check(w, rc == denlo::kNoError, "create", rc)) {
    denlo::ProcessDetails self;
    // CheckUserArea comes last of the three because it refreshes the snapshot, while CheckThreads
    // compares the copy with the details that FindSelf took from it.
    if (FindSelf(w, s, &self)) {
      CheckListed(w, s, self.pid);
      CheckThreads(w, s, self);
      CheckUserArea(w, s, self.pid);
      std::uint32_t depth = 0;
      Check(w, denlo::QueryMaxDepth(s, &depth) == denlo::kNoError && depth >= 1, "depth", depth);
    }
  }
  // Tests the pointer and not the code of the creation, since a creation that fails can still hand
  // out a snapshot, which the caller then has to destroy.
  if (s != nullptr) Check(w, denlo::DestroyStatusSnapshot(s) == denlo::kNoError, "destroy", 0);
}

int RunThreads(std::uint32_t parentPid, int count) {
  Gate start(count);
  Gate end(count);
  std::vector<Worker> workers;
  // The vector is filled completely before the first thread starts. The threads hold references to
  // its elements, which a later push_back could move. The minimum is one more than the workers,
  // for the main thread: 4 workers make it 5.
  for (int i = 0; i < count; ++i) {
    workers.push_back({i + 1, parentPid, 1 + static_cast<std::uint32_t>(count), 0});
  }
  std::vector<std::thread> threads;
  for (Worker& w : workers) {
    threads.emplace_back([&start, &end, &w] {
      start.Pass();
      for (int round = 0; round < kRounds; ++round) Round(&w);
      end.Pass();
    });
  }
  int failures = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // The join comes before the read of failures, which the thread may still be changing until
    // then.
    threads[i].join();
    failures += workers[i].failures;
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: denlo_outside PARENT_PID THREADS\n");
    return 2;
  }
  const auto parentPid = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const int count = std::atoi(argv[2]);
  char version[sizeof denlo::kToolkitVersion] = {};
  // The buffer is as large as the header's own text with its terminator, so a library with a
  // longer version fails here as well as one with a different version.
  if (denlo::QueryToolkitVersion(version, sizeof version) != denlo::kNoError ||
      std::strcmp(version, denlo::kToolkitVersion) != 0) {
    std::printf("toolkit version %s, header %s\n", version, denlo::kToolkitVersion);
    return 1;
  }
  ThreadEntry own = {"own", NO_ERROR};
  int failures = CheckOwnNames() + (own.priority == 0 ? 0 : 1);
  failures += RunThreads(parentPid, count);
  // Read after all threads were joined, so a call made in any round is in the count. The expected
  // value is 1, not 0.
  if (OwnAllocations() != 1) {
    std::printf("the toolkit called this program's MemAlloc (%lu calls)\n", OwnAllocations());
    ++failures;
  }
  if (failures != 0) {
    std::printf("%d failures\n", failures);
    return 1;
  }
  std::printf("%d threads x %d rounds passed\n", count, kRounds);
  return 0;
}
