// SPDX-License-Identifier: MIT
// Live processes with hostile executable paths, started by this test: an
// escape sequence, a newline, bytes that are not UTF-8, a C1 control,
// overlong and surrogate forms, bidi and zero-width characters, paths of
// 300 bytes (below nested directories, as no single name may be that long)
// and of more than PATH_MAX, one run under the argv[0] of another program,
// and an executable deleted while it runs. The listing holds each of them,
// lets nothing through that could fool a terminal, cuts nothing short
// without a mark and names each by its own path, never by its argv[0].
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child_run.h"
#include "driver_texts.h"
#include "long_paths.h"
#include "printable_rule.h"
#include "test_files.h"

using drivertexts::kHeader;

namespace {

constexpr size_t kLongPath = 300;
static_assert(kLongPath > NAME_MAX, "longer than any one file name");

std::string SleepBinary() {
  for (const char* path : {"/bin/sleep", "/usr/bin/sleep"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string ExeOf(pid_t pid) {
  char target[PATH_MAX + 1];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, PATH_MAX);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The children this test started; each is ended by its id, whatever happens.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Runs a copy of sleep under `path` as `argv0`; waits until the exec took
  // place.
  pid_t Start(const std::string& path, const std::string& argv0) {
    const pid_t pid = fork();
    if (pid == 0) {
      char seconds[] = "300";
      char* argv[] = {const_cast<char*>(argv0.c_str()), seconds, nullptr};
      execv(path.c_str(), argv);
      _exit(127);
    }
    if (pid < 0) return pid;
    pids_.push_back(pid);
    for (int i = 0; i < 500 && ExeOf(pid) != path; ++i) {
      const timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return ExeOf(pid) == path ? pid : -1;
  }

 private:
  std::vector<pid_t> pids_;
};

bool CopyExecutable(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return out.good() && chmod(to.c_str(), 0755) == 0;
}

// Where in the output a byte could fool a terminal.
std::string FirstUnsafeByte(const std::string& text) {
  const size_t at = printable::FirstUnsafeByte(text);
  if (at == std::string::npos) return "";
  return "byte " + std::to_string(static_cast<unsigned char>(text[at])) + " at " +
         std::to_string(at) + " in: " + text.substr(at < 40 ? 0 : at - 40, 80);
}

std::string Hex(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x", unsigned(pid));
  return text;
}

// A listing line: pid, blank, type in three columns, blank, the indent (one
// blank at depth 0, four per level below), then a name that does not begin
// with a blank. False for anything else.
bool ParseLine(const std::string& line, std::string* pid, size_t* indent, std::string* name) {
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || blank < 4) return false;
  for (size_t i = 0; i < blank; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) || std::isupper(line[i])) return false;
  }
  static const char* const kTypes[] = {"FS ", "DOS", "VIO", "PM ", "DET", "???"};
  bool typed = false;
  for (const char* t : kTypes) typed = typed || line.compare(blank + 1, 3, t) == 0;
  if (!typed || line.size() <= blank + 5 || line[blank + 4] != ' ') return false;
  const size_t start = line.find_first_not_of(' ', blank + 5);
  if (start == std::string::npos) return false;
  *indent = start - (blank + 5);
  if (*indent != 1 && *indent % 4 != 0) return false;
  *pid = line.substr(0, blank);
  *name = line.substr(start);
  return true;
}

TEST(HostileProcesses, EveryOneIsListedWithNothingThatFoolsATerminalAndNothingCut) {
  const std::string sleep = SleepBinary();
  if (sleep.empty()) GTEST_SKIP() << "no sleep executable to copy";
  testfiles::TempDir dir;
  ASSERT_TRUE(dir.made());

  // The 300-byte path: two directories of 100 bytes, then the rest.
  std::string deep = dir.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  deep += "/" + std::string(100, 'e');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  deep += "/";
  ASSERT_LT(deep.size(), kLongPath - 10);
  const std::string longPath = deep + std::string(kLongPath - deep.size(), 'f');

  struct Hostile {
    std::string path;
    std::string shown;  // what the listing must show
    pid_t pid;
    std::string argv0 = path;
  };
  const char* const kValid = "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80";  // shown as it is
  std::vector<Hostile> hostile = {
      {dir.File("esc\x1b[31mred"), dir.File("esc?[31mred"), 0},
      {dir.File("new\nline"), dir.File("new?line"), 0},
      {dir.File("bad\xff\xfe\x80\xc2\x9bz"), dir.File("bad????z"), 0},
      {dir.File("rtl\xe2\x80\xaegnp.exe"), dir.File("rtl?gnp.exe"), 0},
      {dir.File("zw\xe2\x80\x8bj\xef\xbb\xbf\xe2\x81\xa6"), dir.File("zw?j??"), 0},
      {dir.File("ov\xc0\xaf" "sg\xed\xa0\x80" "cut\xe2\x82"), dir.File("ov??sg???cut??"), 0},
      {dir.File(kValid), dir.File(kValid), 0},
      // Too long for its field: its path cut from the front, marked.
      {longPath, "..." + longPath.substr(longPath.size() - 256), 0},
      {longPath + "g", "..." + longPath.substr(longPath.size() - 255) + "g", 0, "/usr/sbin/sshd"},
      {dir.File("deleted-while-running"), dir.File("deleted-while-running (deleted)"), 0},
  };
  Children children;
  for (Hostile& h : hostile) {
    ASSERT_TRUE(CopyExecutable(sleep, h.path)) << h.path;
    h.pid = children.Start(h.path, h.argv0);
    ASSERT_GT(h.pid, 0) << "cannot start " << h.path;
  }
  ASSERT_EQ(unlink(hostile.back().path.c_str()), 0);
  // Past PATH_MAX the kernel gives no path: its short name, marked.
  longpaths::DeepCopy beyond(dir.path(), 5000, sleep.c_str(), "evil");
  ASSERT_TRUE(beyond.made());
  hostile.push_back({"", ".../evil", beyond.Start("/usr/sbin/sshd")});
  ASSERT_GT(hostile.back().pid, 0) << "cannot start the copy past PATH_MAX";
  // The filter matches what is shown, never the argv[0] a process chose.
  const testrun::Outcome posing =
      testrun::Run({{DENLO_BINARY, "/usr/sbin/sshd"}, {"DENLO_LANGUAGE=eng"}, dir.path()});
  EXPECT_EQ(posing.code, 0) << testrun::Describe(posing);
  for (const Hostile& h : hostile) {
    EXPECT_EQ(posing.out.find("\n" + Hex(h.pid) + " "), std::string::npos)
        << h.argv0 << " matched the filter /usr/sbin/sshd:\n" << posing.out;
  }
  const testrun::Outcome marked =
      testrun::Run({{DENLO_BINARY, ".../EVIL"}, {"DENLO_LANGUAGE=eng"}, dir.path()});
  EXPECT_NE(marked.out.find("\n" + Hex(hostile.back().pid) + " "), std::string::npos)
      << "the copy past PATH_MAX is not matched by the name shown:\n" << marked.out;

  const testrun::Outcome run = testrun::Run({{DENLO_BINARY}, {"DENLO_LANGUAGE=eng"}, dir.path()});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0) << testrun::Describe(run);
  EXPECT_EQ(FirstUnsafeByte(run.out), "");
  ASSERT_EQ(run.out.compare(0, kHeader.size(), kHeader), 0) << run.out;
  ASSERT_EQ(run.out.back(), '\n') << "the last line is cut";

  std::istringstream lines(run.out.substr(kHeader.size()));
  std::vector<std::string> names(hostile.size());
  std::vector<std::string> whole(hostile.size());
  std::vector<bool> listed(hostile.size(), false);
  bool afterThisTest = false;
  for (std::string line; std::getline(lines, line);) {
    std::string pid;
    std::string name;
    size_t indent = 0;
    if (line.compare(0, 38, "Error quering process details for pid ") == 0) continue;
    ASSERT_TRUE(ParseLine(line, &pid, &indent, &name)) << "not a whole line: " << line;
    afterThisTest = afterThisTest || pid == Hex(getpid());
    for (size_t i = 0; i < hostile.size(); ++i) {
      if (pid != Hex(hostile[i].pid)) continue;
      EXPECT_TRUE(afterThisTest) << "listed before its parent: " << line;
      listed[i] = true;
      names[i] = name;
      whole[i] = line;
    }
  }
  for (size_t i = 0; i < hostile.size(); ++i) {
    const Hostile& h = hostile[i];
    ASSERT_TRUE(listed[i]) << "pid " << h.pid << " missing from:\n" << run.out;
    EXPECT_EQ(names[i], h.shown);
  }
  // A dump stores the names as they are shown: read back, each line is the same.
  const testrun::Outcome dump =
      testrun::Run({{DENLO_BINARY}, {"DENLO_LANGUAGE=eng", "VELTRAKS_PSTAT=DUMP"}, dir.path()});
  ASSERT_EQ(dump.code, 0) << testrun::Describe(dump);
  const testrun::Outcome read =
      testrun::Run({{DENLO_BINARY}, {"DENLO_LANGUAGE=eng", "VELTRAKS_PSTAT=READ"}, dir.path()});
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_NE(read.out.find("\n" + whole[i] + "\n"), std::string::npos)
        << whole[i] << "\nnot read back from the dump:\n" << read.out;
  }
}

}  // namespace
