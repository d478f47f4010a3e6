// SPDX-License-Identifier: MIT
// The layer's process calls: stat parsing, the record list, module names,
// ending processes, module entries.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "hidden_proc.h"
#include "long_paths.h"
#include "os2.h"
#include "os2_internal.h"
#include "os2test.h"
#include "test_processes.h"
#include "process_ids.h"
#include "task_ids.h"
#include "test_files.h"

using namespace denlo::os2;

namespace {

// ------------------------------------------------------------ stat lines
const std::string kPlainStat =
    "4242 (bash) S 17 4242 4200 34817 4250 4194560 900 0 3 0 51 12 0 0 20 0 1 0 "
    "99 8192 100 18446744073709551615 1 1 0 0 0 0 65536 3670020 1266777851 0 0 0 17 "
    "1 0 0 0 0 0\n";

struct StatCase {
  const char* what;
  std::string line;
  std::string name;
  char state;
  long long parentPid;
  long long priority;
  long long threadCount;
  unsigned long long startTime;
};

TEST(ParseStat, ReadsTheFieldsAfterTheLastParenthesisWhateverTheName) {
  // Fields 18 to 20 are priority, nice and num_threads: a threaded process
  // away from nice 0 tells field 20 from its neighbours.
  const StatCase cases[] = {
      {"plain", kPlainStat, "bash", 'S', 17, 20, 1, 99},
      {"blanks", "7 (my prog x) R 3 7 7 0 -1 0 0 0 0 0 1 2 0 0 -51 0 1 0 5\n", "my prog x", 'R', 3,
       -51, 1, 5},
      {"parentheses", "8 (x) S 9 (y)) Z 5 8 8 0 -1 4194304 0 0 0 0 0 0 0 0 39 19 1 0 6\n",
       "x) S 9 (y)", 'Z', 5, 39, 1, 6},
      {"newline", std::string("9 (a\nb) T 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 7\n"), "a\nb", 'T',
       1, 20, 1, 7},
      {"empty name", "10 () D 2 0 0 0 -1 2097216 0 0 0 0 0 0 0 0 20 0 1 0 8\n", "", 'D', 2, 20, 1,
       8},
      {"threaded at nice 1", "11 (db) S 1 11 11 0 -1 0 0 0 0 0 0 0 0 0 21 1 2 0 9\n", "db", 'S', 1,
       21, 2, 9},
      {"threaded at nice 5", "12 (java) S 1 12 12 0 -1 0 0 0 0 0 0 0 0 0 25 5 4000 0 10\n", "java",
       'S', 1, 25, 4000, 10},
      {"threaded at nice -20", "13 (rt) S 1 13 13 0 -1 0 0 0 0 0 0 0 0 0 0 -20 17 0 11\n", "rt",
       'S', 1, 0, 17, 11},
      {"released, started late", "14 (x) X 0 0 -1 0 -1 0 0 0 0 0 0 0 0 0 20 0 0 0 "
       "18446744073709551615 0\n", "x", 'X', 0, 20, 0, 18446744073709551615ull},
  };
  for (const StatCase& c : cases) {
    Os2StatFields f;
    ASSERT_TRUE(Os2ParseStat(c.line.data(), c.line.size(), &f)) << c.what;
    EXPECT_EQ(c.line.substr(f.nameOffset, f.nameLength), c.name) << c.what;
    EXPECT_EQ(f.state, c.state) << c.what;
    EXPECT_EQ(f.parentPid, c.parentPid) << c.what;
    EXPECT_EQ(f.priority, c.priority) << c.what;
    EXPECT_EQ(f.threadCount, c.threadCount) << c.what;
    EXPECT_EQ(f.startTime, c.startTime) << c.what;
  }
  Os2StatFields f;
  ASSERT_TRUE(Os2ParseStat(kPlainStat.data(), kPlainStat.size(), &f));
  EXPECT_EQ(f.sessionId, 4200);
  EXPECT_EQ(f.ttyNr, 34817);
  EXPECT_EQ(f.flags, 4194560u);
  EXPECT_EQ(f.userTime, 51u);
  EXPECT_EQ(f.sysTime, 12u);
}

TEST(ParseStat, RejectsEveryLineCutBeforeTheSeparatorAfterField22) {
  // Field 22, the start, is "99"; the line is whole up to and including its
  // separator.
  const size_t whole = kPlainStat.find(" 20 0 1 0 99 ") + 13;
  for (size_t length = 0; length <= kPlainStat.size(); ++length) {
    // An exact-size copy, so reading past `length` is caught by the sanitizer.
    std::vector<char> text(kPlainStat.begin(), kPlainStat.begin() + length);
    Os2StatFields f;
    EXPECT_EQ(Os2ParseStat(text.data(), length, &f), length >= whole) << length;
  }
}

// Field 38, the exit signal, is -1 for a thread other than its process's
// first. It is read once the line holds it whole with its separator; a line
// that ends before, or holds something else on the way to it, still parses
// up to field 22 and gives 0.
TEST(ParseStat, ReadsTheExitSignalOnlyWhereTheLineHoldsItWhole) {
  const std::string thread =
      std::string(kPlainStat).replace(kPlainStat.find(" 17 1 0 "), 4, " -1 ");
  const size_t whole = kPlainStat.find(" 20 0 1 0 99 ") + 13;
  const size_t withSignal = thread.find(" -1 1 0 ") + 4;
  for (size_t length = whole; length <= thread.size(); ++length) {
    std::vector<char> text(thread.begin(), thread.begin() + length);
    Os2StatFields f;
    ASSERT_TRUE(Os2ParseStat(text.data(), length, &f)) << length;
    EXPECT_EQ(f.exitSignal, length >= withSignal ? -1 : 0) << length;
    EXPECT_EQ(f.startTime, 99u) << length;
  }
  Os2StatFields f;
  ASSERT_TRUE(Os2ParseStat(kPlainStat.data(), kPlainStat.size(), &f));
  EXPECT_EQ(f.exitSignal, 17);
  const std::string signedOnTheWay =
      std::string(thread).replace(thread.find(" 8192 "), 6, " -8192 ");
  ASSERT_TRUE(Os2ParseStat(signedOnTheWay.data(), signedOnTheWay.size(), &f));
  EXPECT_EQ(f.exitSignal, 0);
  EXPECT_EQ(f.threadCount, 1);
}

TEST(ParseStat, RejectsMalformedLines) {
  const char* bad[] = {
      "",
      "12 bash S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n",            // no parentheses
      "12 (bash S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n",           // no ')'
      "(bash) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n",             // no pid
      "12 (bash) S x 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n",          // letter for a number
      "12 (bash) S 1 1 1 0 -1 -5 0 0 0 0 0 0 0 0 20 0 1\n",         // negative flags
      "12 (bash) S 1 1 1 0 -1 0 0 0 0 0 99999999999999999999 0 0 0 20 0 1\n",  // overflow
      "12 (bash)  S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n",         // two blanks
      "12 (bash) S 1  1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1\n",
      "12 (bash) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0\n",            // no field 20
      "12 (bash) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 x\n",          // a letter for it
      "12 (bash) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0\n",        // no field 22
      "12 (bash) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -4\n",     // a start before boot
  };
  for (const char* line : bad) {
    Os2StatFields f;
    EXPECT_FALSE(Os2ParseStat(line, std::strlen(line), &f)) << line;
  }
}

TEST(ParseStat, MutatedLinesNeverReadPastTheirLengthAndKeepTheStateAfterTheLastParenthesis) {
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  const char alphabet[] = "() -0123456789\nZ";
  for (int round = 0; round < 20000; ++round) {
    std::string line = kPlainStat;
    for (unsigned edits = 1 + next() % 4; edits > 0; --edits) {
      size_t at = next() % line.size();
      switch (next() % 3) {
        case 0: line[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: line.erase(at, 1 + next() % 8); break;
        default: line.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
      }
      if (line.empty()) line = "(";
    }
    std::vector<char> text(line.begin(), line.end());
    Os2StatFields f;
    if (Os2ParseStat(text.data(), text.size(), &f)) {
      size_t close = line.rfind(')');
      ASSERT_NE(close, std::string::npos) << line;
      ASSERT_EQ(f.state, line[close + 2]) << line;
    }
  }
}

// tty_nr in the kernel's new_encode_dev form.
constexpr long long Tty(unsigned major, unsigned minor) {
  return static_cast<int32_t>((minor & 0xFFu) | (major << 8) | ((minor & ~0xFFu) << 12));
}

TEST(ProcessType, FollowsTheControllingTerminal) {
  const struct {
    const char* what;
    long long ttyNr;
    ULONG type;
  } cases[] = {
      {"no terminal", 0, kProcessTypeDetached},
      {"tty1", Tty(4, 1), kProcessTypeFullScreen},
      {"tty63", Tty(4, 63), kProcessTypeFullScreen},
      {"tty0, the current console", Tty(4, 0), kProcessTypeWindowed},
      {"ttyS0", Tty(4, 64), kProcessTypeWindowed},
      {"pts/0", Tty(136, 0), kProcessTypeWindowed},
      {"pts/1", Tty(136, 1), kProcessTypeWindowed},
      {"major 4, minor 257 (high minor bits)", Tty(4, 257), kProcessTypeWindowed},
      {"major 260, minor 1 (high major bits)", Tty(260, 1), kProcessTypeWindowed},
      {"major 4, minor 0xFFF01 (sign bit set)", Tty(4, 0xFFF01), kProcessTypeWindowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Os2ProcessTypeOfTerminal(c.ttyNr), c.type) << c.what << " " << c.ttyNr;
  }
}

// ------------------------------------------------------------ record list
const Os2TestThread kThreads[] = {{300, 20, 'S'}, {301, 10, 'R'}, {302, 30, 'D'}};
const Os2TestProcess kProcesses[] = {
    {9, 0, kProcessTypeDetached, 0, 1, 9, kThreads, 1, "/sbin/init"},
    {300, 9, kProcessTypeWindowed, 0, 4, 300, kThreads, 3, "/usr/bin/app"},
    {70000, 300, kProcessTypeFullScreen, kProcessStatusDying, 4, 0, nullptr, 0, nullptr},
};
constexpr ULONG kListSize = sizeof(QSPTRREC) + 4 * sizeof(QSPREC) + 4 * sizeof(QSTREC);

struct alignas(8) Buffer {
  unsigned char bytes[4096];
};

// The test list is met where the toolkit finds the service: behind the
// entries that DOSCALLS hands out.
TEST(SysState, ListsTheTestProcessesInTheRecordLayout) {
  Os2TestSetProcesses(kProcesses, 3);
  Buffer b;
  std::memset(b.bytes, 0xAB, sizeof b.bytes);
  ASSERT_EQ(Os2TestLocatedEntries().sysState(0x17, 0, 0, 0, b.bytes, sizeof b.bytes), NO_ERROR);
  const QSPTRREC* head = reinterpret_cast<const QSPTRREC*>(b.bytes);
  const QSPREC* p = head->processes;
  ASSERT_EQ(reinterpret_cast<const unsigned char*>(p), b.bytes + sizeof(QSPTRREC));
  for (const Os2TestProcess& want : kProcesses) {
    ASSERT_EQ(p->recType, 1u);
    EXPECT_EQ(p->pid, want.pid);
    EXPECT_EQ(p->parentPid, want.parentPid);
    EXPECT_EQ(p->type, want.type);
    EXPECT_EQ(p->status, want.status);
    EXPECT_EQ(p->sessionId, want.sessionId);
    EXPECT_EQ(p->moduleHandle, want.moduleHandle);
    ASSERT_EQ(p->threadCount, want.threadCount);
    ASSERT_EQ(reinterpret_cast<const void*>(p->threads), reinterpret_cast<const void*>(p + 1));
    for (ULONG t = 0; t < want.threadCount; ++t) {
      EXPECT_EQ(p->threads[t].recType, 0x100u);
      EXPECT_EQ(p->threads[t].tid, want.threads[t].tid);
      EXPECT_EQ(p->threads[t].priority, want.threads[t].priority);
      EXPECT_EQ(p->threads[t].state, want.threads[t].state);
    }
    p = reinterpret_cast<const QSPREC*>(p->threads + p->threadCount);
  }
  EXPECT_EQ(p->recType, QS_END);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(p + 1), b.bytes + kListSize);
  EXPECT_EQ(b.bytes[kListSize], 0xAB);
}

// The test list's entries by its size, the layer's own over /proc, whose
// list never fits in 16 bytes, by the list it keeps for the retry.
TEST(SysState, TooSmallAnswers111WritesNothingPastTheSizeAndTheRetryFits) {
  Os2TestSetProcesses(kProcesses, 3);
  const Os2TestStatusEntries listed = Os2TestLocatedEntries();
  Buffer b;
  for (ULONG size : {0u, 16u, kListSize - 1}) {
    std::memset(b.bytes, 0xAB, sizeof b.bytes);
    EXPECT_EQ(listed.sysState(0x17, 0, 0, 0, b.bytes, size), ERROR_BUFFER_OVERFLOW) << size;
    for (size_t i = size; i < sizeof b.bytes; ++i) ASSERT_EQ(b.bytes[i], 0xAB) << size;
  }
  EXPECT_EQ(listed.sysState(0x17, 0, 0, 0, b.bytes, kListSize), NO_ERROR);
  EXPECT_EQ(listed.procStatus(b.bytes, USHORT(kListSize - 1)), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(listed.procStatus(b.bytes, USHORT(kListSize)), NO_ERROR);

  for (ULONG size : {0u, 16u}) {
    std::memset(b.bytes, 0xAB, sizeof b.bytes);
    EXPECT_EQ(DosQuerySysState(0x17, 0, 0, 0, b.bytes, size), ERROR_BUFFER_OVERFLOW) << size;
    for (size_t i = size; i < sizeof b.bytes; ++i) ASSERT_EQ(b.bytes[i], 0xAB) << size;
  }
  std::vector<unsigned char> whole(8 << 20);
  EXPECT_EQ(DosQuerySysState(0x17, 0, 0, 0, whole.data(), ULONG(whole.size())), NO_ERROR);
  std::memset(b.bytes, 0xAB, sizeof b.bytes);
  EXPECT_EQ(DosQProcStatus(b.bytes, 16), ERROR_BUFFER_OVERFLOW);
  for (size_t i = 16; i < sizeof b.bytes; ++i) ASSERT_EQ(b.bytes[i], 0xAB);
  EXPECT_EQ(DosQProcStatus(nullptr, 0), ERROR_INVALID_PARAMETER);  // drops the kept list
}

TEST(SysState, MissingOrMisalignedBufferAnswers87) {
  Os2TestSetProcesses(kProcesses, 3);
  Buffer b;
  const Os2TestStatusEntries own = {&DosQuerySysState, &DosQProcStatus};
  for (const Os2TestStatusEntries& e : {Os2TestLocatedEntries(), own}) {
    EXPECT_EQ(e.sysState(0x17, 0, 0, 0, nullptr, 4096), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(e.sysState(0x17, 0, 0, 0, b.bytes + 1, 4000), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(e.procStatus(nullptr, 4096), ERROR_INVALID_PARAMETER);
  }
}

TEST(SysState, AnEmptyTestListHoldsOnlyTheEndRecord) {
  Os2TestSetProcesses(kProcesses, 0);
  Buffer b;
  ASSERT_EQ(Os2TestLocatedEntries().sysState(0x17, 0, 0, 0, b.bytes, sizeof b.bytes), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<QSPTRREC*>(b.bytes)->processes->recType, QS_END);
}

// ------------------------------------------------------------ live list
struct LiveList {
  std::vector<unsigned char> storage;
  std::vector<const QSPREC*> records;
};

void ReadLiveList(LiveList* list) {
  list->storage.assign(8 << 20, 0);
  ASSERT_EQ(DosQuerySysState(0x17, 0, 0, 0, list->storage.data(), list->storage.size()),
            NO_ERROR);
  list->records.clear();
  const QSPREC* p = reinterpret_cast<const QSPTRREC*>(list->storage.data())->processes;
  for (; p->recType != QS_END; p = reinterpret_cast<const QSPREC*>(p->threads + p->threadCount)) {
    list->records.push_back(p);
  }
}

const QSPREC* FindRecord(const LiveList& list, PID pid) {
  for (const QSPREC* p : list.records) {
    if (p->pid == pid) return p;
  }
  return nullptr;
}

// The threads of this process that are not on their way out (a sanitizer
// may run one of its own).
ULONG ThreadsOfThisProcess() { return ULONG(taskids::LiveTaskIds(getpid()).size()); }

// A child that sleeps ends with the test program, also when a failed
// assertion leaves the test before it ends the child.
pid_t StartChild(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    _exit(0);
  }
  return pid;
}

void Sleep() {
  for (;;) pause();
}

void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Two threads that spin until the object goes, however the test leaves.
class TwoThreads {
 public:
  TwoThreads() : a_([this] { Spin(); }), b_([this] { Spin(); }) {}
  ~TwoThreads() { Stop(); }
  void Stop() {
    stop_ = true;
    if (a_.joinable()) a_.join();
    if (b_.joinable()) b_.join();
  }

 private:
  void Spin() {
    while (!stop_) usleep(1000);
  }
  std::atomic<bool> stop_{false};
  std::thread a_;
  std::thread b_;
};

TEST(SysStateLive, ListsThisProcessWithItsParentAndEveryThreadInAscendingOrder) {
  TwoThreads spinning;
  // Read again when a sanitizer started or ended a thread of its own meanwhile.
  ULONG threads = 0;
  LiveList list;
  for (int attempt = 0; attempt < 5; ++attempt) {
    threads = ThreadsOfThisProcess();
    ReadLiveList(&list);
    if (ThreadsOfThisProcess() == threads) break;
  }
  const QSPREC* listed = FindRecord(list, PID(getpid()));
  ASSERT_NE(listed, nullptr);
  for (ULONG t = 1; t < listed->threadCount; ++t) {
    std::string path = "/proc/self/task/" + std::to_string(listed->threads[t].tid);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
  }
  spinning.Stop();
  for (size_t i = 1; i < list.records.size(); ++i) {
    ASSERT_LT(list.records[i - 1]->pid, list.records[i]->pid);
  }
  const QSPREC* self = FindRecord(list, PID(getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parentPid, PID(getppid()));
  EXPECT_EQ(self->moduleHandle, PID(getpid()));
  EXPECT_EQ(self->sessionId, PID(getsid(0)));
  EXPECT_EQ(self->status, 0u);
  ASSERT_GE(threads, 3u);
  ASSERT_EQ(self->threadCount, threads);
  EXPECT_EQ(self->threads[0].tid, PID(getpid()));
  EXPECT_NE(self->threads[1].tid, self->threads[2].tid);
}

// DosQuerySysState in a child of two threads (or more) that may open only
// `spare` descriptors besides 0 to 2: its code, or 99 when it answered 0
// without listing the child with all its threads. A child in which a
// sanitizer started or ended a thread of its own meanwhile is started again.
int StatusWithSpareDescriptors(int spare) {
  constexpr int kThreadsChanged = 96;
  int code = kThreadsChanged;
  for (int attempt = 0; attempt < 5 && code == kThreadsChanged; ++attempt) {
    pid_t child = fork();
    if (child == 0) {
      alignas(8) static unsigned char buffer[8 << 20];
      std::thread([] { pause(); }).detach();
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const ULONG threads = ThreadsOfThisProcess();
      const rlimit limit = {rlim_t(3 + spare), rlim_t(3 + spare)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(98);
      APIRET rc = DosQuerySysState(0x17, 0, 0, 0, buffer, sizeof buffer);
      if (rc != NO_ERROR) _exit(int(rc));
      if (ThreadsOfThisProcess() != threads) _exit(kThreadsChanged);
      const QSPREC* p = reinterpret_cast<const QSPTRREC*>(buffer)->processes;
      for (; p->recType != QS_END; p = reinterpret_cast<const QSPREC*>(p->threads + p->threadCount)) {
        if (p->pid == PID(getpid())) _exit(threads >= 2 && p->threadCount == threads ? 0 : 99);
      }
      _exit(99);
    }
    int status = 0;
    waitpid(child, &status, 0);
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return code;
}

TEST(SysStateLive, RunningOutOfDescriptorsFailsTheCallInsteadOfShrinkingTheList) {
  // /proc, then a process's directory, its stat, its task/ and a thread's
  // stat: whichever cannot be opened, the call answers 4.
  for (int spare = 0; spare < 4; ++spare) {
    EXPECT_EQ(StatusWithSpareDescriptors(spare), int(ERROR_TOO_MANY_OPEN_FILES)) << spare;
  }
  EXPECT_EQ(StatusWithSpareDescriptors(4), 0);
}

// What a child wrote into `fd` until it closed it; the child is reaped.
std::string AnswerOf(pid_t child, int fd) {
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
  close(fd);
  waitpid(child, nullptr, 0);
  return text;
}

// In a /proc mounted with `options`, as a user of its own: this child and its
// child are all that is listed, the child's parent (this test, root) being
// hidden. A text that starts with "skip" when that cannot be set up.
std::string ListedWithHiddenParent(const char* options) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string setup = hiddenproc::Enter(options, hiddenproc::OwnUid());
    std::string answer = setup.empty() ? "" : "skip: " + setup;
    pid_t grandchild = setup.empty() ? fork() : -1;
    if (grandchild == 0) Sleep();
    static LiveList list;
    if (setup.empty()) ReadLiveList(&list);
    const QSPREC* self = FindRecord(list, PID(getpid()));
    const QSPREC* below = FindRecord(list, PID(grandchild));
    if (!setup.empty()) {
    } else if (list.records.size() != 2 || self == nullptr || below == nullptr) {
      answer = std::to_string(list.records.size()) + " listed, not this process and its child";
    } else if (self->parentPid != 0 || below->parentPid != PID(getpid())) {
      answer = "parents " + std::to_string(self->parentPid) + ", " +
               std::to_string(below->parentPid);
    }
    if (grandchild > 0) EndChild(grandchild);
    ssize_t written = write(fds[1], answer.data(), answer.size());
    _exit(written == ssize_t(answer.size()) ? 0 : 1);
  }
  close(fds[1]);
  return AnswerOf(child, fds[0]);
}

TEST(SysStateLive, AParentHiddenByHidepidIsGivenAs0) {
  for (const char* options : {"hidepid=invisible", "hidepid=noaccess"}) {
    std::string answer = ListedWithHiddenParent(options);
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "") << options;
  }
}

// A session leader that takes the pseudo terminal `slave` as its terminal,
// or none for nullptr.
pid_t StartSessionLeader(const char* slave) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setsid();
    if (slave != nullptr && open(slave, O_RDWR) < 0) _exit(1);
    Sleep();
  }
  return pid;
}

TEST(SysStateLive, TheTypeTellsDetachedFromATerminalSession) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  pid_t withTerminal = StartSessionLeader(ptsname(master));
  pid_t detached = StartSessionLeader(nullptr);
  LiveList list;
  const QSPREC* a = nullptr;
  const QSPREC* b = nullptr;
  for (int i = 0; i < 5000; ++i) {  // until both children have set up their sessions
    ReadLiveList(&list);
    a = FindRecord(list, PID(withTerminal));
    b = FindRecord(list, PID(detached));
    if (a != nullptr && b != nullptr && a->sessionId == PID(withTerminal) &&
        b->sessionId == PID(detached) && a->type != kProcessTypeDetached) {
      break;
    }
    usleep(2000);
  }
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->type, kProcessTypeWindowed);
  EXPECT_EQ(b->type, kProcessTypeDetached);
  EXPECT_EQ(b->sessionId, PID(detached));
  EndChild(withTerminal);
  EndChild(detached);
  close(master);
}

TEST(SysStateLive, MarksAZombieAsDyingAndKernelThreadsWithoutModule) {
  pid_t child = StartChild([] {});
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
  LiveList list;
  ReadLiveList(&list);
  const QSPREC* zombie = FindRecord(list, PID(child));
  ASSERT_NE(zombie, nullptr);
  EXPECT_EQ(zombie->status, kProcessStatusDying);
  waitpid(child, nullptr, 0);
  for (const QSPREC* p : list.records) {
    bool kernel = p->moduleHandle == 0;
    // Kernel threads are the children of kthreadd (2) and kthreadd itself.
    if (p->pid == 2 || p->parentPid == 2) {
      EXPECT_TRUE(kernel) << p->pid;
    }
    if (!kernel) {
      EXPECT_EQ(p->moduleHandle, p->pid);
    }
  }
}

TEST(SysStateLive, TheListThatAnswered111IsTheOneTheRetryGets) {
  pid_t child = StartChild(Sleep);
  LiveList list;
  ReadLiveList(&list);  // the child is listed by now
  ASSERT_NE(FindRecord(list, PID(child)), nullptr);
  alignas(8) unsigned char tiny[64];
  ASSERT_EQ(DosQuerySysState(0x17, 0, 0, 0, tiny, sizeof tiny), ERROR_BUFFER_OVERFLOW);
  ASSERT_TRUE(processids::EndAndHold(child));  // a zombie keeps its id from other processes
  ReadLiveList(&list);  // the retry: the moment of the call that answered 111
  const QSPREC* then = FindRecord(list, PID(child));
  ASSERT_NE(then, nullptr);
  EXPECT_EQ(then->status, 0u);
  ReadLiveList(&list);  // a new call reads /proc again
  const QSPREC* now = FindRecord(list, PID(child));
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->status, kProcessStatusDying);
  waitpid(child, nullptr, 0);
}

// ------------------------------------------------------------ module names
std::string ExePath(pid_t pid) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, size_t(n));
}

TEST(ModuleName, IsTheExecutableOfTheLiveProcess) {
  std::string exe = ExePath(getpid());
  char name[4096];
  ASSERT_EQ(DosQueryModuleName(HMODULE(getpid()), exe.size() + 1, name), NO_ERROR);
  EXPECT_EQ(std::string(name), exe);
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(DosQueryModuleName(HMODULE(getpid()), 0, name), ERROR_BAD_LENGTH);
  EXPECT_EQ(name[0], 'x');
  EXPECT_EQ(DosQueryModuleName(HMODULE(getpid()), 260, nullptr), ERROR_INVALID_PARAMETER);
}

std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// A copy of sleep at `dir`/`middle`/`last`/evil, "" when it cannot be made.
std::string CopyOfSleepBelow(const std::string& dir, const std::string& middle,
                             const std::string& last) {
  std::string path = dir + "/" + middle;
  if (mkdir(path.c_str(), 0700) != 0) return "";
  path += "/" + last;
  if (mkdir(path.c_str(), 0700) != 0) return "";
  path += "/evil";
  return longpaths::CopyFileAt(AT_FDCWD, path.c_str(), "/bin/sleep") ? path : "";
}

// Runs `exe` under the name `argv0` and waits until the exec is done. The
// link names the new program a moment before its arguments are in place
// (cmdline reads empty in between), so the wait is for both. Its pid.
pid_t StartExeAs(const std::string& exe, const std::string& argv0) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl(exe.c_str(), argv0.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  char resolved[PATH_MAX];
  const std::string linked = realpath(exe.c_str(), resolved) != nullptr ? resolved : exe;
  for (int i = 0; i < 5000; ++i) {
    if (ExePath(pid) == linked && testfiles::ReadFile(cmdline).rfind(argv0 + '\0', 0) == 0) break;
    usleep(2000);
  }
  return pid;
}

// A live process always has a name, and a process that poses as another
// program (argv[0] /usr/sbin/sshd) is still named by its own path. A path
// too long for the buffer is cut from the front, "..." and as much of its
// end as fits, never starting inside a character; one past PATH_MAX is
// ".../" and its short name. Only a buffer too small for the mark and the
// file name answers 24. The same from the names read with a list as from
// the process itself.
TEST(ModuleName, ATargetThatDoesNotFitIsCutFromTheFrontAndNeverArgv0) {
  testfiles::TempDir dir(TempBase().c_str());
  std::string twoByteCharacters;
  for (int i = 0; i < 60; ++i) twoByteCharacters += "\xc3\xbc";
  const std::string exe = CopyOfSleepBelow(dir.path(), std::string(200, 'd'), twoByteCharacters);
  ASSERT_GT(exe.size(), 300u) << exe;
  const pid_t posing = StartExeAs(exe, "/usr/sbin/sshd");
  longpaths::DeepCopy deep(dir.path(), 5000, "/bin/sleep", "evil");
  ASSERT_TRUE(deep.made());
  const pid_t beyond = deep.Start("/usr/sbin/sshd");
  ASSERT_GT(beyond, 0);
  const std::string fiveCharacters = twoByteCharacters.substr(0, 10) + "/evil";
  const struct {
    pid_t pid;
    ULONG size;
    APIRET rc;
    std::string name;
  } cases[] = {
      {posing, 4096, NO_ERROR, exe},
      {posing, ULONG(exe.size() + 1), NO_ERROR, exe},
      {posing, ULONG(exe.size()), NO_ERROR, "..." + exe.substr(4)},
      {posing, 260, NO_ERROR, "..." + exe.substr(exe.size() - 256)},
      {posing, 19, NO_ERROR, "..." + fiveCharacters},
      {posing, 20, NO_ERROR, "..." + fiveCharacters},  // not from inside a character
      {posing, 9, NO_ERROR, ".../evil"},
      {posing, 8, NO_ERROR, "...evil"},
      {posing, 7, ERROR_BAD_LENGTH, "x"},
      {beyond, 4096, NO_ERROR, ".../evil"},
      {beyond, 9, NO_ERROR, ".../evil"},
      {beyond, 8, ERROR_BAD_LENGTH, "x"},
  };
  alignas(8) static unsigned char list[8 << 20];
  for (bool fromTheList : {false, true}) {
    const ULONG size = fromTheList ? sizeof list : 0;
    ASSERT_EQ(DosQuerySysState(0x17, 0, 0, 0, fromTheList ? list : nullptr, size),
              fromTheList ? NO_ERROR : ERROR_INVALID_PARAMETER);
    for (const auto& c : cases) {
      char name[4096];
      std::memset(name, 'x', sizeof name);
      const APIRET rc = DosQueryModuleName(HMODULE(c.pid), c.size, name);
      EXPECT_EQ(rc, c.rc) << c.pid << " in " << c.size << (fromTheList ? " from the list" : "");
      EXPECT_EQ(rc == NO_ERROR ? std::string(name) : std::string(name, 1), c.name)
          << c.pid << " in " << c.size << (fromTheList ? " from the list" : "");
    }
  }
  EndChild(posing);
}

TEST(ModuleName, EndedZombieAndModuleZeroAnswer6) {
  char name[260];
  EXPECT_EQ(DosQueryModuleName(0, sizeof name, name), ERROR_INVALID_HANDLE);
  // Once reaped, the child's id may be given to another process at once: an
  // answer counts only when no process had the id before and after it, and
  // a new child is asked otherwise.
  bool asked = false;
  for (int attempt = 0; attempt < 20 && !asked; ++attempt) {
    pid_t child = StartChild([] {});
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(DosQueryModuleName(HMODULE(child), sizeof name, name), ERROR_INVALID_HANDLE);
    waitpid(child, nullptr, 0);
    if (processids::StartTime(unsigned(child)) != 0) continue;
    const APIRET rc = DosQueryModuleName(HMODULE(child), sizeof name, name);
    if (processids::StartTime(unsigned(child)) != 0) continue;
    EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
    asked = true;
  }
  EXPECT_TRUE(asked) << "other processes took the id of every reaped child";
  if (access("/proc/2/stat", F_OK) == 0) {  // kthreadd, where the pid space shows it
    EXPECT_EQ(DosQueryModuleName(2, sizeof name, name), ERROR_INVALID_HANDLE);
  }
}

// Runs `query` as an unprivileged user in a child and hands back its text.
std::string AsNobody(std::string (*query)(pid_t), pid_t target) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string answer = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0
                             ? query(target)
                             : "setuid failed";
    ssize_t written = write(fds[1], answer.data(), answer.size());
    _exit(written == ssize_t(answer.size()) ? 0 : 1);
  }
  close(fds[1]);
  return AnswerOf(child, fds[0]);
}

std::string QueryName(pid_t target) {
  char name[260];
  APIRET rc = DosQueryModuleName(HMODULE(target), sizeof name, name);
  return rc == NO_ERROR ? std::string(name) : "rc " + std::to_string(rc);
}

// The name as the names read with a list answer it.
std::string QueryNameFromTheList(pid_t target) {
  alignas(8) static unsigned char list[8 << 20];
  if (DosQuerySysState(0x17, 0, 0, 0, list, sizeof list) != NO_ERROR) return "no list";
  return QueryName(target);
}

pid_t StartSleepAs(const char* argv0) { return StartExeAs("/bin/sleep", argv0); }

// The helper that overwrites its whole argument area, final byte included,
// as setproctitle(3) does (retitled.cpp), with `argv`, in an empty
// environment; once it is retitled, its pid.
pid_t StartRetitled(const std::vector<std::string>& argv) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(ready[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* none[] = {nullptr};
    execve(DENLO_RETITLED, args.data(), none);
    _exit(127);
  }
  close(ready[1]);
  char byte = 0;
  const bool retitled = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!retitled) EndChild(pid);
  return retitled ? pid : -1;
}

TEST(ModuleName, WithoutRightsToTheLinkIsAnAbsoluteArgv0ElseTheShortName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to query as another user";
  pid_t absolute = StartSleepAs("/opt/some where/tool");
  pid_t relative = StartSleepAs("tool");
  EXPECT_EQ(AsNobody(QueryName, absolute), "/opt/some where/tool");
  EXPECT_EQ(AsNobody(QueryName, relative), "sleep");
  EXPECT_EQ(AsNobody(QueryNameFromTheList, absolute), "/opt/some where/tool");
  EXPECT_EQ(AsNobody(QueryNameFromTheList, relative), "sleep");
  EndChild(absolute);
  EndChild(relative);
}

// A process that overwrote its whole argument area, final byte included,
// has a cmdline without a terminator: all of it is its argv[0].
TEST(ModuleName, WithoutRightsToTheLinkAnArgumentAreaOverwrittenToItsEndIsTheName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to query as another user";
  if (!testfiles::EmulatorWords().empty()) GTEST_SKIP() << "under an emulator, whose own area it is";
  const pid_t retitled = StartRetitled({"/opt/some title", "and", "more"});
  ASSERT_GT(retitled, 0);
  const std::string cmdline = testfiles::ReadFile("/proc/" + std::to_string(retitled) + "/cmdline");
  ASSERT_EQ(cmdline, "/opt/some title and more ") << "the area is not the whole cmdline";
  EXPECT_EQ(AsNobody(QueryName, retitled), cmdline);
  EXPECT_EQ(AsNobody(QueryNameFromTheList, retitled), cmdline);
  EndChild(retitled);
}

TEST(ModuleName, TestProcessesAnswerTheirOwnNames) {
  Os2TestSetProcesses(kProcesses, 3);
  char name[260];
  ASSERT_EQ(DosQueryModuleName(300, sizeof name, name), NO_ERROR);
  EXPECT_STREQ(name, "/usr/bin/app");
  ASSERT_EQ(DosQueryModuleName(300, 12, name), NO_ERROR);
  EXPECT_STREQ(name, ".../bin/app");
  EXPECT_EQ(DosQueryModuleName(300, 6, name), ERROR_BAD_LENGTH);
  EXPECT_EQ(DosQueryModuleName(301, sizeof name, name), ERROR_INVALID_HANDLE);
  Os2TestProcess unnamed = kProcesses[1];
  unnamed.moduleName = nullptr;
  Os2TestSetProcesses(&unnamed, 1);
  EXPECT_EQ(DosQueryModuleName(300, sizeof name, name), ERROR_INVALID_HANDLE);
}

// ------------------------------------------------------------ ending
TEST(KillProcess, NeverSignalsAGroupOrEveryProcess) {
  PID log[4];
  ULONG count = 0;
  Os2TestRecordKills(log, 4, &count);
  for (PID pid : {0u, 0xFFFFFFFFu, 0x80000000u, PID(INT_MAX) + 1}) {
    EXPECT_EQ(DosKillProcess(DKP_PROCESS, pid), ERROR_INVALID_PROCID) << pid;
  }
  EXPECT_EQ(DosKillProcess(DKP_PROCESSTREE, 1234), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosKillProcess(DKP_PROCESS, PID(INT_MAX)), NO_ERROR);
  EXPECT_EQ(DosKillProcess(DKP_PROCESS, 77), NO_ERROR);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(log[0], PID(INT_MAX));
  EXPECT_EQ(log[1], 77u);
  Os2TestRecordKills(nullptr, 0, nullptr);
}

TEST(KillProcess, RecordingSendsNothingAndCountsPastTheCapacity) {
  pid_t child = StartChild(Sleep);
  PID log[1] = {0};
  ULONG count = 0;
  Os2TestRecordKills(log, 1, &count);
  EXPECT_EQ(DosKillProcess(DKP_PROCESS, PID(child)), NO_ERROR);
  EXPECT_EQ(DosKillProcess(DKP_PROCESS, PID(child)), NO_ERROR);
  Os2TestRecordKills(nullptr, 0, nullptr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(log[0], PID(child));
  usleep(20000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // still running
  EndChild(child);
}

// An id that no process has answers 303. It is never that of a child the
// test reaped, since the system may give that id to another process at once
// and the signal would reach it; no id from 2^22 on (the highest pid_max)
// is ever given.
TEST(KillProcess, SendsSigtermToExactlyThatProcess) {
  pid_t child = StartChild(Sleep);
  ASSERT_EQ(DosKillProcess(DKP_PROCESS, PID(child)), NO_ERROR);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(DosKillProcess(DKP_PROCESS, PID(1) << 22), ERROR_INVALID_PROCID);
}

std::string KillAnswer(pid_t target) { return std::to_string(DosKillProcess(DKP_PROCESS, target)); }

TEST(KillProcess, AnotherUsersProcessAnswers5) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pid_t child = StartChild(Sleep);
  EXPECT_EQ(AsNobody(KillAnswer, child), "5");
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  EndChild(child);
}

// ------------------------------------------------------------ entries
TEST(ModuleEntries, DoscallsOffersTheTwoStatusEntriesByOrdinal) {
  HMODULE module = 0;
  EXPECT_EQ(DosQueryModuleHandle("PMSHAPI", &module), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(DosQueryModuleHandle("DOSCALLSX", &module), ERROR_MOD_NOT_FOUND);
  ASSERT_EQ(DosQueryModuleHandle("DosCalls", &module), NO_ERROR);
  PFN entry = nullptr;
  ASSERT_EQ(DosQueryProcAddr(module, kOrdinalDosQuerySysState, nullptr, &entry), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<void (*)()>(entry), reinterpret_cast<void (*)()>(&DosQuerySysState));
  ASSERT_EQ(DosQueryProcAddr(module, kOrdinalDosQProcStatus, nullptr, &entry), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<void (*)()>(entry), reinterpret_cast<void (*)()>(&DosQProcStatus));
  EXPECT_EQ(DosQueryProcAddr(module, 320, nullptr, &entry), ERROR_INVALID_ORDINAL);
  EXPECT_EQ(DosQueryProcAddr(module + 1, kOrdinalDosQuerySysState, nullptr, &entry),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosQueryProcAddr(module, kOrdinalDosQuerySysState, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

APIRET Shaped(void) { return 42; }

TEST(ModuleEntries, TestSettingsHideOrReplaceAnEntry) {
  HMODULE module = 0;
  ASSERT_EQ(DosQueryModuleHandle("DOSCALLS", &module), NO_ERROR);
  PFN entry = nullptr;
  Os2TestSetOrdinalMissing(kOrdinalDosQuerySysState, true);
  EXPECT_EQ(DosQueryProcAddr(module, kOrdinalDosQuerySysState, nullptr, &entry),
            ERROR_INVALID_ORDINAL);
  EXPECT_EQ(DosQueryProcAddr(module, kOrdinalDosQProcStatus, nullptr, &entry), NO_ERROR);
  Os2TestSetOrdinalMissing(kOrdinalDosQuerySysState, false);
  Os2TestSetOrdinalEntry(kOrdinalDosQuerySysState, &Shaped);
  ASSERT_EQ(DosQueryProcAddr(module, kOrdinalDosQuerySysState, nullptr, &entry), NO_ERROR);
  EXPECT_EQ(entry(), 42u);
  Os2TestSetOrdinalEntry(kOrdinalDosQuerySysState, nullptr);
  ASSERT_EQ(DosQueryProcAddr(module, kOrdinalDosQuerySysState, nullptr, &entry), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<void (*)()>(entry), reinterpret_cast<void (*)()>(&DosQuerySysState));
}

}  // namespace
