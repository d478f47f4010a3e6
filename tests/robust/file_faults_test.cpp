// SPDX-License-Identifier: MIT
// The dump file under faults: links, hard links and FIFOs planted in its
// place, a directory the command may not write, a full file system, DUMPs
// and READs at once, and a dump that another process holds open for writing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "child_run.h"
#include "driver_texts.h"
#include "dump_fixture.h"
#include "os2test.h"
#include "test_processes.h"
#include "other_user.h"
#include "procsrc.h"
#include "small_fs.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::procsrc;
using namespace denlo::app;

using dumpfixture::Record;
using drivertexts::kHeader;
using drivertexts::kNoStatus;
using testrun::Outcome;

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kTimeout[] = "/usr/bin/timeout";

const Os2TestProcess kProcesses[] = {
    {1, 0, 4, 0, 1, 1, nullptr, 0, "/sbin/init"},
    {0x20, 1, 2, 0, 1, 0x20, nullptr, 0, "/usr/bin/bash"},
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The driver in `mode` in `dir`, in a fork of this test; the live system is
// `count` test processes. The fork ends by itself after 30 s (a FIFO opened
// for writing would block it for ever).
int RunDriver(const std::string& dir, const char* mode, const Os2TestProcess* processes,
              size_t count) {
  alarm(30);
  if (chdir(dir.c_str()) != 0) return 97;
  setenv("DENLO_LANGUAGE", "eng", 1);
  setenv("VELTRAKS_PSTAT", mode, 1);
  Os2TestSetProcesses(processes, ULONG(count));
  char name[] = "denlo";
  char* argv[] = {name, nullptr};
  return DenloMain(1, argv);
}

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }

  // The built command (or `program`, a copy of it) in the test directory,
  // `prefix` (a program of the system's) in front of it.
  Outcome Denlo(const char* mode, std::vector<std::string> prefix = {},
                const std::string& program = DENLO_BINARY, const testrun::Options& options = {}) {
    const bool alone = prefix.empty();
    prefix.push_back(program);
    const std::vector<std::string> env = {"DENLO_LANGUAGE=eng",
                                          std::string("VELTRAKS_PSTAT=") + mode};
    return testrun::Run({prefix, env, dir_.path(), alone}, options);
  }
  testfiles::TempDir dir_;
};

// What can stand where the dump file goes, planted by `plant` in `dir`.
struct Planted {
  const char* name;
  void (*plant)(const std::string& dir);
};

constexpr char kOther[] = "other.txt";
const std::string kOtherContent = "another file's content\n";

void PlantOther(const std::string& dir, mode_t mode) {
  ASSERT_TRUE(testfiles::WriteFile(dir + "/" + kOther, kOtherContent));
  ASSERT_EQ(chmod((dir + "/" + kOther).c_str(), mode), 0);
}

const Planted kPlanted[] = {
    {"nothing", [](const std::string&) {}},
    {"an old dump of more records",
     [](const std::string& dir) {
       ASSERT_TRUE(dumpfixture::WriteFile(dir + "/" + kDumpFileName, std::string(3 * 552, 'x')));
     }},
    {"a read-only old dump",
     [](const std::string& dir) {
       const std::string path = dir + "/" + kDumpFileName;
       ASSERT_TRUE(dumpfixture::WriteFile(path, std::string(552, 'x')));
       ASSERT_EQ(chmod(path.c_str(), 0444), 0);
     }},
    {"a hard link to a read-only file",
     [](const std::string& dir) {
       PlantOther(dir, 0444);
       ASSERT_EQ(link((dir + "/" + kOther).c_str(), (dir + "/" + kDumpFileName).c_str()), 0);
     }},
    {"a link to another file",
     [](const std::string& dir) {
       PlantOther(dir, 0644);
       ASSERT_EQ(symlink((dir + "/" + kOther).c_str(), (dir + "/" + kDumpFileName).c_str()), 0);
     }},
    {"a dangling link",
     [](const std::string& dir) {
       ASSERT_EQ(symlink((dir + "/planted").c_str(), (dir + "/" + kDumpFileName).c_str()), 0);
     }},
    {"a FIFO",
     [](const std::string& dir) {
       ASSERT_EQ(mkfifo((dir + "/" + kDumpFileName).c_str(), 0644), 0);
     }},
};

// The other file, when one was planted, is as it was: content, mode and,
// once the dump file is no longer a name of it, one link.
void ExpectOtherUntouched(const std::string& dir, mode_t mode, nlink_t links) {
  struct stat st;
  if (lstat((dir + "/" + kOther).c_str(), &st) != 0) return;
  const std::string content = testfiles::ReadFile(dir + "/" + kOther);
  EXPECT_TRUE(content == kOtherContent) << "now " << content.size() << " bytes";
  EXPECT_EQ(st.st_mode & 07777, mode);
  EXPECT_EQ(st.st_nlink, links);
}

std::vector<std::string> WithoutQueryFailures(const std::string& out) {
  std::vector<std::string> kept;
  for (const std::string& line : Lines(out)) {
    if (line.compare(0, 37, "Error quering process details for pid") != 0) kept.push_back(line);
  }
  return kept;
}

// Whatever stands there, DUMP puts a whole new file in its place and opens
// no other file for writing: a planted link, hard link or FIFO loses its
// name, and the file behind it keeps its content and its mode.
TEST_F(FileFaults, DumpReplacesWhateverStandsThereAndTouchesNoOtherFile) {
  for (const Planted& p : kPlanted) {
    SCOPED_TRACE(p.name);
    testfiles::TempDir dir;
    p.plant(dir.path());
    struct stat before = {};
    lstat(dir.File(kOther).c_str(), &before);
    const Outcome run = testrun::RunInFork(
        [&] { return RunDriver(dir.path(), "DUMP", kProcesses, std::size(kProcesses)); });
    EXPECT_EQ(run, (Outcome{"\n- Dumped data of 2 processes\n", "", 0})) << testrun::Describe(run);
    struct stat st;
    ASSERT_EQ(lstat(dir.File(kDumpFileName).c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));  // a FIFO left in place would block the read below
    EXPECT_EQ(st.st_nlink, 1u);
    const std::string bytes = testfiles::ReadFile(dir.File(kDumpFileName));
    ASSERT_EQ(bytes.size(), 2 * sizeof(ProcessDetails));
    EXPECT_EQ(std::string(bytes.data() + 32), "/sbin/init");
    EXPECT_EQ(std::string(bytes.data() + 552 + 32), "/usr/bin/bash");
    EXPECT_FALSE(testfiles::Exists(dir.File("planted")));
    ExpectOtherUntouched(dir.path(), before.st_mode & 07777, 1);
    EXPECT_EQ(testfiles::Names(dir.path()).size(), testfiles::Exists(dir.File(kOther)) ? 2u : 1u)
        << "a file left beside the dump";
  }
}

const std::string kNoNewFile =
    "error: cannot write dump file veltraks.dmp, rc=5 (permission denied)\n";

// What runs the command as a user who may not write a directory of mode
// 0555: as root, setpriv to user 65534, who runs `denlo`, the command
// handed over by its descriptor; any other user runs it as itself. Why
// not, when that cannot be.
std::string AsUserWithoutWriteRights(const otheruser::Runnable& denlo,
                                     std::vector<std::string>* prefix) {
  if (!denlo.Unreachable().empty()) return denlo.Unreachable();
  if (geteuid() != 0) return "";
  if (access(kSetpriv, X_OK) != 0) return std::string("running as root without ") + kSetpriv;
  const otheruser::User nobody = otheruser::kNobody;
  prefix->insert(prefix->end(), {kSetpriv, "--reuid=" + std::to_string(nobody.uid),
                                 "--regid=" + std::to_string(nobody.gid), "--clear-groups"});
  return "";
}

// A run that keeps the descriptor of `denlo` for it.
testrun::Options KeepingThe(const otheruser::Runnable& denlo) {
  testrun::Options options;
  options.prepare = [&denlo] { return denlo.Keep(); };
  return options;
}

// A user who may not write the directory gets one line on standard error
// with the code and what happened, and that code as the exit code; nothing
// there changes, not even a file of the user's own that the dump file is a
// hard link to.
TEST_F(FileFaults, DumpWhereNoNewFileCanBeMadeChangesNothingAndEndsWithTheCode) {
  std::vector<std::string> prefix;  // an open of the FIFO would block for ever
  if (access(kTimeout, X_OK) == 0) prefix = {kTimeout, "-s", "KILL", "30"};
  const otheruser::Runnable denlo(otheruser::kNobody, DENLO_BINARY);
  const std::string why = AsUserWithoutWriteRights(denlo, &prefix);
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Planted& p : kPlanted) {
    SCOPED_TRACE(p.name);
    testfiles::TempDir dir;
    p.plant(dir.path());
    // The user's own file, where there is one: as root, given to the user DENLO runs as.
    if (geteuid() == 0 && testfiles::Exists(dir.File(kOther))) {
      ASSERT_EQ(lchown(dir.File(kOther).c_str(), otheruser::kNobody.uid, otheruser::kNobody.gid),
                0);
    }
    struct stat before = {};
    lstat(dir.File(kOther).c_str(), &before);
    const std::set<std::string> names = testfiles::Names(dir.path());
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    if (geteuid() != 0 && access(dir.path().c_str(), W_OK) == 0) {
      GTEST_SKIP() << "this user can write into a directory of mode 0555";
    }
    prefix.push_back(denlo.Path());
    const Outcome run = testrun::Run(
        {prefix, {"DENLO_LANGUAGE=eng", "VELTRAKS_PSTAT=DUMP"}, dir.path(), prefix.size() == 1},
        KeepingThe(denlo));
    prefix.pop_back();
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(run.code, 5) << testrun::Describe(run).substr(0, 300);
    EXPECT_EQ(run.err, kNoNewFile);
    EXPECT_EQ(WithoutQueryFailures(run.out), (std::vector<std::string>{""})) << run.out;
    EXPECT_EQ(testfiles::Names(dir.path()), names);
    ExpectOtherUntouched(dir.path(), before.st_mode & 07777, before.st_nlink);
  }
}

// A DUMP that cannot make its file while its standard output fails as well:
// standard error still tells that the old dump stayed, the output's line
// follows, and the dump's code ends the run. (A DUMP that wrote its file
// and only lost its lines ends with the output's line alone.)
TEST_F(FileFaults, ADumpThatFailsSaysSoOnStandardErrorAlsoWhenItsOutputFails) {
  std::vector<std::string> prefix = {"/bin/sh", "-c", "exec \"$0\" > /dev/full"};
  const otheruser::Runnable denlo(otheruser::kNobody, DENLO_BINARY);
  const std::string why = AsUserWithoutWriteRights(denlo, &prefix);
  if (!why.empty()) GTEST_SKIP() << why;
  std::rotate(prefix.begin(), prefix.begin() + 3, prefix.end());  // setpriv runs the shell
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  if (geteuid() != 0 && access(dir_.path().c_str(), W_OK) == 0) {
    chmod(dir_.path().c_str(), 0700);
    GTEST_SKIP() << "this user can write into a directory of mode 0555";
  }
  const Outcome run = Denlo("DUMP", prefix, denlo.Path(), KeepingThe(denlo));
  chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(run, (Outcome{"", kNoNewFile +
                                  "denlo: cannot write the output: no space left on device "
                                  "(rc=112)\n",
                          5}))
      << testrun::Describe(run).substr(0, 400);
  EXPECT_EQ(testfiles::Names(dir_.path()), std::set<std::string>{});
}

// Two pages of room: the old dump takes one, the new file gets the second
// and no more. The record that does not fit is named with 112, standard
// error says that the dump was not written and why, the DUMP ends with 112
// and the old dump stays as it was, alone.
TEST_F(FileFaults, ARecordThatDoesNotFitTheDiskEndsTheDumpAndKeepsTheOldOne) {
  std::vector<Os2TestProcess> many;
  static char names[20][16];
  for (ULONG i = 0; i < 20; ++i) {
    std::snprintf(names[i], sizeof names[i], "/opt/p%02u", unsigned(i));
    many.push_back({0x100 + i, 0, 4, 0, 1, 0x100 + i, nullptr, 0, names[i]});
  }
  const std::string fs = dir_.File("fs");
  ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
  const std::string old = dumpfixture::Bytes({Record(10, 0, "/old/a"), Record(11, 10, "/old/b")});
  std::string skip;
  const int code = testfiles::InSmallFileSystem(fs, 8192, [&] {
    if (!testfiles::WriteFile(fs + "/" + kDumpFileName, old)) return 90;
    const Outcome run =
        testrun::RunInFork([&] { return RunDriver(fs, "DUMP", many.data(), many.size()); });
    // Seen from outside the namespace through the test's own directory.
    testfiles::WriteFile(dir_.File("out"), run.out);
    testfiles::WriteFile(dir_.File("err"), run.err);
    testfiles::WriteFile(dir_.File("after"), testfiles::ReadFile(fs + "/" + kDumpFileName));
    return testfiles::Names(fs) == std::set<std::string>{kDumpFileName} ? run.code : 91;
  }, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(code, 112) << "91: a file left beside the dump";
  EXPECT_EQ(testfiles::ReadFile(dir_.File("out")), "\n112: data of 0x0107 - /opt/p07\n");
  EXPECT_EQ(testfiles::ReadFile(dir_.File("err")),
            "error: cannot write dump file veltraks.dmp, rc=112 (no space left on device)\n");
  EXPECT_TRUE(testfiles::ReadFile(dir_.File("after")) == old) << "the old dump changed";
}

// The DUMP of writer w: 400 + 50 w processes with ids (w + 1) * 0x10000 + i.
ULONG WriterCount(ULONG w) { return 400 + 50 * w; }
PID WriterPid(ULONG w, ULONG i) { return (w + 1) * 0x10000 + i; }

// The writer whose whole dump `bytes` are, or -1.
int WhoseDump(const std::string& bytes, ULONG writers) {
  for (ULONG w = 0; w < writers; ++w) {
    if (bytes.size() != WriterCount(w) * sizeof(ProcessDetails)) continue;
    const std::vector<ProcessDetails> records = dumpfixture::Records(bytes);
    bool all = true;
    for (ULONG i = 0; i < WriterCount(w) && all; ++i) all = records[i].pid == WriterPid(w, i);
    if (all) return int(w);
  }
  return -1;
}

// N of the line "- Read dumped data of N processes" of a READ, or "".
std::string ReadCount(const std::string& out) {
  const std::string prefix = "- Read dumped data of ";
  const std::vector<std::string> lines = Lines(out);
  if (lines.size() < 2 || lines[1].compare(0, prefix.size(), prefix) != 0) return "";
  return lines[1].substr(prefix.size(), lines[1].find(' ', prefix.size()) - prefix.size());
}

// DUMPs at once each leave a whole file (the last rename wins), and READs
// meanwhile find the old dump or one of the new ones, whole, never a part.
TEST_F(FileFaults, ConcurrentDumpsAndReadsSeeOnlyWholeDumps) {
  constexpr ULONG kWriters = 4;
  constexpr ULONG kReaders = 4;
  constexpr int kReads = 25;
  std::vector<std::vector<Os2TestProcess>> sets(kWriters);
  std::set<std::string> counted = {"1"};  // the old dump
  for (ULONG w = 0; w < kWriters; ++w) {
    for (ULONG i = 0; i < WriterCount(w); ++i) {
      sets[w].push_back({WriterPid(w, i), 0, 4, 0, 1, 0, nullptr, 0, nullptr});
    }
    counted.insert(std::to_string(WriterCount(w)));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName),
                                       dumpfixture::Bytes({Record(10, 0, "/old/a")})));
    std::vector<testrun::Child> writers;
    std::vector<testrun::Child> readers;
    for (ULONG r = 0; r < kReaders; ++r) {
      readers.push_back(testrun::StartInFork([&] {
        for (int i = 0; i < kReads; ++i) {
          const Outcome read =
              testrun::RunInFork([&] { return RunDriver(dir_.path(), "READ", nullptr, 0); });
          if (read.code != 0 || counted.count(ReadCount(read.out)) == 0) {
            std::printf("%s\n", testrun::Describe(read).substr(0, 400).c_str());
            return 1;
          }
        }
        return 0;
      }));
    }
    for (ULONG w = 0; w < kWriters; ++w) {
      writers.push_back(testrun::StartInFork([&, w] {
        return RunDriver(dir_.path(), "DUMP", sets[w].data(), sets[w].size());
      }));
    }
    for (testrun::Child& writer : writers) {
      const Outcome o = writer.Wait();
      EXPECT_EQ(o.code, 0) << "writer: " << testrun::Describe(o);
    }
    for (testrun::Child& reader : readers) {
      const Outcome o = reader.Wait();
      EXPECT_EQ(o.code, 0) << "reader: " << testrun::Describe(o);
    }
    EXPECT_GE(WhoseDump(testfiles::ReadFile(dir_.File(kDumpFileName)), kWriters), 0);
    EXPECT_EQ(testfiles::Names(dir_.path()), std::set<std::string>{kDumpFileName})
        << "a file left beside the dump";
  }
}

// What happens to the dump at the n-th record that a run copies out of the
// file's view: it is cut to a size, other records are written over it in
// place, or another dump is renamed over it.
enum class Change { kCut, kRewrite, kReplace };
struct PlannedChange {
  ULONG atRead;  // from 1
  Change change;
  ULONG cutTo;        // kCut
  std::string bytes;  // kRewrite, kReplace
  ULONG reads;
};
PlannedChange gChange;

void ChangeDumpAtRead(Os2ViewStep step, ULONG) {
  if (step != Os2ViewStep::kRead || ++gChange.reads != gChange.atRead) return;
  if (gChange.change == Change::kCut && truncate(kDumpFileName, off_t(gChange.cutTo)) != 0)
    std::exit(90);
  if (gChange.change == Change::kRewrite) {
    const int fd = open(kDumpFileName, O_WRONLY);
    if (fd < 0 || pwrite(fd, gChange.bytes.data(), gChange.bytes.size(), 0) !=
                      ssize_t(gChange.bytes.size())) {
      std::exit(91);
    }
    close(fd);
  }
  if (gChange.change == Change::kReplace && (!testfiles::WriteFile("other.dmp", gChange.bytes) ||
                                             rename("other.dmp", kDumpFileName) != 0)) {
    std::exit(92);
  }
}

// The first `n` parts of a clean run's output, each beginning with
// `mark` (the header before the first counts with it).
std::string FirstParts(const std::string& out, const std::string& mark, size_t n) {
  size_t end = out.find(mark);
  for (size_t i = 0; i < n && end != std::string::npos; ++i) end = out.find(mark, end + 1);
  return out.substr(0, end);
}

// A dump cut while READ or LIST copy its records out of the view (whether
// the cut leaves whole pages or part of the last one) ends the run with
// the failed read's line and 13: records were lost, so no tree may pass
// for the whole one, and LIST stops where they were lost. A dump written
// over in place shows what the file held when each record was copied, as
// a read of it would, and ends with 0; one replaced by another dump is not
// touched by it, and is listed whole.
TEST_F(FileFaults, ADumpCutRewrittenOrReplacedWhileItIsReadEndsAsItsReadWould) {
  std::vector<ProcessDetails> old = {Record(10, 0, "/old/a"), Record(11, 10, "/old/b"),
                                     Record(12, 11, "/old/c"), Record(13, 0, "/old/d")};
  std::vector<ProcessDetails> renamed = old;
  for (ProcessDetails& r : renamed) r.fullName[1] = 'N';
  std::vector<ProcessDetails> pages;  // a chain over three pages of the file
  for (ULONG i = 0; i < 20; ++i)
    pages.push_back(Record(0x100 + i, i == 0 ? 0 : 0x100 + i - 1, "/p"));
  const std::string cannotRead = "error: cannot read dump file veltraks.dmp, rc=13\n";
  const auto clean = [&](const char* mode, const std::vector<ProcessDetails>& records) {
    EXPECT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), dumpfixture::Bytes(records)));
    return testrun::RunInFork([&] { return RunDriver(dir_.path(), mode, kProcesses, 2); });
  };
  const std::string readOld = clean("READ", old).out;
  const std::string readRenamed = clean("READ", renamed).out;
  const std::string listOld = clean("LIST", old).out;
  const std::string readPages = clean("READ", pages).out;
  const std::string listed = FirstParts(readOld, "000a ", 0);  // the count and the header
  const std::vector<std::string> oldLines = Lines(readOld);
  const std::vector<std::string> newLines = Lines(readRenamed);
  const struct {
    const char* name;
    const char* mode;
    const std::vector<ProcessDetails>* records;
    PlannedChange change;
    Outcome outcome;
  } cases[] = {
      {"READ, cut to one record at the second",
       "READ",
       &old,
       {2, Change::kCut, 552, "", 0},
       {listed + cannotRead, "", 13}},
      {"READ, cut to nothing at the first",
       "READ",
       &old,
       {1, Change::kCut, 0, "", 0},
       {listed + cannotRead, "", 13}},
      {"READ over three pages, cut to one at the tenth",
       "READ",
       &pages,
       {10, Change::kCut, 552, "", 0},
       {FirstParts(readPages, "0100 ", 0) + cannotRead, "", 13}},
      {"READ, rewritten at the third",
       "READ",
       &old,
       {3, Change::kRewrite, 0, dumpfixture::Bytes(renamed), 0},
       {listed + oldLines[5] + "\n" + oldLines[6] + "\n" + newLines[7] + "\n" + newLines[8] + "\n",
        "", 0}},
      {"READ, replaced at the second",
       "READ",
       &old,
       {2, Change::kReplace, 0, dumpfixture::Bytes(renamed), 0},
       {readOld, "", 0}},
      {"LIST, cut at the third",
       "LIST",
       &old,
       {3, Change::kCut, 552, "", 0},
       {FirstParts(listOld, "\n           pid:", 2) + cannotRead, "", 13}},
      {"LIST, replaced at the first",
       "LIST",
       &old,
       {1, Change::kReplace, 0, dumpfixture::Bytes(renamed), 0},
       {listOld, "", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), dumpfixture::Bytes(*c.records)));
    gChange = c.change;
    const Outcome o = testrun::RunInFork([&] {
      Os2TestOnViewSteps(ChangeDumpAtRead);
      return RunDriver(dir_.path(), c.mode, kProcesses, 2);
    });
    EXPECT_EQ(o, c.outcome) << testrun::Describe(o);
    std::remove(dir_.File(kDumpFileName).c_str());
  }
}

// A writer that denies others the right to write shuts readers out too: READ
// and LIST name code 32, and read the file once the writer is gone.
TEST_F(FileFaults, ReadingADumpHeldOpenForWritingAnswers32) {
  const std::vector<ProcessDetails> records = {Record(10, 0, "/opt/a"), Record(11, 10, "/opt/b")};
  ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), dumpfixture::Bytes(records)));
  HFILE file = 0;
  ULONG action = 0;
  ASSERT_EQ(DosOpen(dir_.File(kDumpFileName).c_str(), &file, &action, 0, FILE_NORMAL,
                    OPEN_ACTION_OPEN_IF_EXISTS, OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY,
                    nullptr),
            NO_ERROR);
  const Outcome refused = {"\nerror: cannot read dump file veltraks.dmp, rc=32\n",
                           kNoStatus, 32};
  for (const char* mode : {"READ", "LIST"}) {
    const Outcome run = Denlo(mode);
    EXPECT_EQ(run, refused) << mode << ": " << testrun::Describe(run);
  }
  EXPECT_EQ(DosClose(file), NO_ERROR);
  const Outcome run = Denlo("READ");
  EXPECT_EQ(run, (Outcome{"\n- Read dumped data of 2 processes\n" + kHeader +
                              "000a DET  /opt/a\n000b DET     /opt/b\n",
                          "", 0}))
      << testrun::Describe(run);
}

// The dump is a regular file when READ looks at its size, and a FIFO by the
// time it is opened, through the layer's seam between the two: READ and
// LIST answer as for a missing dump, at once, and never wait for a writer.
bool gFifoPlanted = false;

void PlantFifoAtOpen(const char* native, HFILE) {
  if (native == nullptr || gFifoPlanted || std::strcmp(native, kDumpFileName) != 0) return;
  gFifoPlanted = true;
  if (unlink(kDumpFileName) != 0 || mkfifo(kDumpFileName, 0644) != 0) _exit(96);
}

TEST_F(FileFaults, ADumpThatBecomesAFifoBeforeItIsOpenedIsAMissingDump) {
  for (const char* mode : {"READ", "LIST"}) {
    SCOPED_TRACE(mode);
    testfiles::TempDir dir;
    ASSERT_TRUE(dumpfixture::WriteFile(dir.File(kDumpFileName),
                                       dumpfixture::Bytes({Record(10, 0, "/opt/a")})));
    const Outcome run = testrun::RunInFork([&] {
      Os2TestOnFileSteps(PlantFifoAtOpen);
      return RunDriver(dir.path(), mode, nullptr, 0);  // its alarm ends an open that waits
    });
    EXPECT_EQ(run, (Outcome{"\nerror: dump file veltraks.dmp not found or empty.\n",
                            kNoStatus, 2}))
        << testrun::Describe(run);
    struct stat st;
    EXPECT_TRUE(lstat(dir.File(kDumpFileName).c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        << "the seam did not put the FIFO in place";
  }
}

// The new dump takes the permission bits of the regular file it replaces,
// whatever the umask; with none there (nothing, or a link, which only loses
// its name), 0666 less the umask.
TEST_F(FileFaults, TheNewDumpTakesThePermissionBitsOfTheDumpItReplaces) {
  const struct {
    const char* name;
    int old;  // the old dump's bits; -1 none, -2 a link to a file of mode 0600
    mode_t umask;
    mode_t made;
  } cases[] = {
      {"a private dump", 0600, 022, 0600},
      {"a private dump under umask 0", 0600, 0, 0600},
      {"a group's dump under umask 077", 0640, 077, 0640},
      {"a read-only dump", 0444, 022, 0444},
      {"no dump", -1, 022, 0644},
      {"no dump under umask 0", -1, 0, 0666},
      {"no dump under umask 077", -1, 077, 0600},
      {"a link to a private file", -2, 022, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfiles::TempDir dir;
    const std::string dump = dir.File(kDumpFileName);
    if (c.old >= 0) {
      ASSERT_TRUE(dumpfixture::WriteFile(dump, dumpfixture::Bytes({Record(10, 0, "/old")})));
      ASSERT_EQ(chmod(dump.c_str(), mode_t(c.old)), 0);
    } else if (c.old == -2) {
      PlantOther(dir.path(), 0600);
      ASSERT_EQ(symlink(dir.File(kOther).c_str(), dump.c_str()), 0);
    }
    const Outcome run = testrun::RunInFork([&] {
      umask(c.umask);
      return RunDriver(dir.path(), "DUMP", kProcesses, std::size(kProcesses));
    });
    EXPECT_EQ(run, (Outcome{"\n- Dumped data of 2 processes\n", "", 0})) << testrun::Describe(run);
    struct stat st;
    ASSERT_EQ(lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.made) << std::oct << (st.st_mode & 07777);
    ExpectOtherUntouched(dir.path(), 0600, 1);
  }
}

// The new dump keeps the old dump's owner and group where the DUMP may give
// them (root may); where it may not, the new dump is the user's own, and
// the old dump's write permission for its group and others is not passed
// on, since that choice was another owner's. As root, and as user 65534 in
// a directory of that user's, made under /tmp for the user to reach.
TEST_F(FileFaults, TheNewDumpKeepsTheOldOwnerOrGivesNoOtherUserTheRightToWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to other users";
  constexpr uid_t kUser = 65534;
  const struct {
    const char* name;
    uid_t runAs;
    uid_t owner;  // the old dump's, and its group
    gid_t group;
    mode_t old;
    uid_t newOwner;  // the new dump's, and its group
    gid_t newGroup;
    mode_t made;
  } cases[] = {
      {"another user's dump, as root", 0, kUser, kUser, 0640, kUser, kUser, 0640},
      {"another user's dump open to all, as root", 0, kUser, kUser, 0666, kUser, kUser, 0666},
      {"root's dump of another group, as root", 0, 0, kUser, 0660, 0, kUser, 0660},
      {"root's dump open to all, as a user", kUser, 0, 0, 0666, kUser, kUser, 0644},
      {"root's dump open to its group, as a user", kUser, 0, 0, 0660, kUser, kUser, 0640},
      {"root's private dump, as a user", kUser, 0, 0, 0600, kUser, kUser, 0600},
      {"the user's own dump open to all", kUser, kUser, kUser, 0666, kUser, kUser, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testfiles::TempDir dir("/tmp");
    ASSERT_TRUE(dir.made());
    ASSERT_EQ(chown(dir.path().c_str(), c.runAs, c.runAs), 0);
    const std::string dump = dir.File(kDumpFileName);
    ASSERT_TRUE(dumpfixture::WriteFile(dump, dumpfixture::Bytes({Record(10, 0, "/old")})));
    ASSERT_EQ(chown(dump.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(dump.c_str(), c.old), 0);
    testrun::Options asUser;
    if (c.runAs != 0) asUser.prepare = otheruser::Become({c.runAs, c.runAs});
    const Outcome run = testrun::RunInFork([&] {
      umask(022);
      return RunDriver(dir.path(), "DUMP", kProcesses, std::size(kProcesses));
    }, asUser);
    EXPECT_EQ(run, (Outcome{"\n- Dumped data of 2 processes\n", "", 0})) << testrun::Describe(run);
    struct stat st;
    ASSERT_EQ(lstat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(2 * sizeof(ProcessDetails))) << "the new dump is not in place";
    EXPECT_EQ(st.st_uid, c.newOwner);
    EXPECT_EQ(st.st_gid, c.newGroup);
    EXPECT_EQ(st.st_mode & 07777, c.made) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(testfiles::Names(dir.path()), std::set<std::string>{kDumpFileName});
  }
}

// A DUMP in a fork of this test, held where a seam of the layer stops it
// (while it writes its new file, or just before the rename) until the test
// has looked and sent its signals.
int gHeldReady = -1;    // the DUMP says it is held
int gHeldRelease = -1;  // the test lets it go on

void Hold() {
  char byte = 'h';
  if (write(gHeldReady, &byte, 1) != 1 || read(gHeldRelease, &byte, 1) != 1) _exit(95);
}

void HoldTheFirstRecordWrite(const char* native, HFILE file) {
  struct stat st;
  if (native != nullptr || file <= 2 || fstat(int(file), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Os2TestOnFileSteps(nullptr);
  Hold();
}

// Just before the rename the old dump becomes a directory, so the rename fails.
void HoldTheRenameThatFails(const char*, HFILE) {
  Os2TestOnRename(nullptr);
  if (unlink(kDumpFileName) != 0 || mkdir(kDumpFileName, 0700) != 0) _exit(96);
  Hold();
}

void HoldTheRename(const char*, HFILE) {
  Os2TestOnRename(nullptr);
  Hold();
}

enum class HeldAt { kWrite, kRename, kRenameThatFails };

struct HeldDump {
  testrun::Child dump;
  int ready = -1;
  int release = -1;
  bool held = false;
  std::set<std::string> names;  // in the directory while it was held
  mode_t fresh = 0;             // the new file's mode then
};

// Starts the DUMP in `dir` and waits until it is held. The child starts as
// a shell would start it: every signal at its default action, but those in
// `ignored`.
void StartHeldDump(const std::string& dir, HeldAt at, HeldDump* h,
                   const std::vector<int>& ignored = {}) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return;
  testrun::Options held;
  held.err = testrun::kNullDevice;
  held.ignored = ignored;
  held.prepare = [] {
    const struct rlimit noCore = {0, 0};  // no core file beside the dump
    return setrlimit(RLIMIT_CORE, &noCore) == 0 ? "" : std::string("setrlimit: no core files");
  };
  h->dump = testrun::StartInFork([&] {
    gHeldReady = ready[1];
    gHeldRelease = release[0];
    if (at == HeldAt::kWrite) Os2TestOnFileSteps(HoldTheFirstRecordWrite);
    if (at == HeldAt::kRename) Os2TestOnRename(HoldTheRename);
    if (at == HeldAt::kRenameThatFails) Os2TestOnRename(HoldTheRenameThatFails);
    return RunDriver(dir, "DUMP", kProcesses, std::size(kProcesses));
  }, held);
  close(ready[1]);
  close(release[0]);
  h->ready = ready[0];
  h->release = release[1];
  char byte = 0;
  h->held = read(h->ready, &byte, 1) == 1;
  h->names = testfiles::Names(dir);
  for (const std::string& name : h->names) {
    struct stat st;
    if (name != kDumpFileName && lstat((dir + "/" + name).c_str(), &st) == 0) h->fresh = st.st_mode;
  }
}

// Lets the DUMP go on, if it has not ended yet, and answers how it ended.
// A signal sent before this acts before the DUMP goes on, since it is
// pending as the DUMP's read returns.
Outcome Finish(HeldDump* h) {
  const sighandler_t before = std::signal(SIGPIPE, SIG_IGN);  // a DUMP ended reads no more
  const bool released = write(h->release, "g", 1) == 1;
  std::signal(SIGPIPE, before);
  static_cast<void>(released);
  const Outcome ended = h->dump.Wait();
  close(h->ready);
  close(h->release);
  return ended;
}

// Every signal whose default action ends the process and that a handler can
// catch, by its name.
struct EndingSignal {
  const char* name;
  int number;
};
std::vector<EndingSignal> EndingSignals() {
  std::vector<EndingSignal> all = {
      {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},
      {"SIGILL", SIGILL},       {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT},
      {"SIGBUS", SIGBUS},       {"SIGFPE", SIGFPE},       {"SIGUSR1", SIGUSR1},
      {"SIGSEGV", SIGSEGV},     {"SIGUSR2", SIGUSR2},     {"SIGPIPE", SIGPIPE},
      {"SIGALRM", SIGALRM},     {"SIGTERM", SIGTERM},
      {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},     {"SIGVTALRM", SIGVTALRM},
      {"SIGPROF", SIGPROF},     {"SIGIO", SIGIO},         {"SIGPWR", SIGPWR},
      {"SIGSYS", SIGSYS},       {"SIGRTMIN", SIGRTMIN},   {"SIGRTMIN+1", SIGRTMIN + 1},
      {"SIGRTMAX", SIGRTMAX},
#ifdef SIGSTKFLT
      {"SIGSTKFLT", SIGSTKFLT},
#endif
  };
  // A signal that a handler of this test's own catches (a sanitizer's, for
  // crashes) keeps that handler in the DUMP, so it is left out here.
  std::vector<EndingSignal> open;
  for (const EndingSignal& s : all) {
    struct sigaction action;
    if (sigaction(s.number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
        (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)) {
      open.push_back(s);
    }
  }
  return open;
}

// A signal that ends the process in the middle of a DUMP, alone or right
// after another: its new file is gone, the old dump is as it was, and the
// DUMP ended by the signal (the first of two, or the second when both came
// before it could act), as the shell expects. While it was written, the new
// file was no more open than the old dump. A signal the DUMP was started
// ignoring (nohup) stays ignored.
TEST_F(FileFaults, ADumpStoppedByASignalRemovesItsNewFileAndEndsByThatSignal) {
  const std::vector<EndingSignal> signals = EndingSignals();
  ASSERT_GE(signals.size(), 20u) << "a sanitizer catches more than the crash signals";
  struct Case {
    std::string name;
    std::vector<int> sent;
    bool ignored;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < signals.size(); ++i) {
    const EndingSignal& next = signals[(i + 1) % signals.size()];
    cases.push_back({signals[i].name, {signals[i].number}, false});
    cases.push_back({std::string(signals[i].name) + ", then " + next.name,
                     {signals[i].number, next.number}, false});
  }
  cases.push_back({"SIGHUP ignored", {SIGHUP}, true});
  const std::string old = dumpfixture::Bytes({Record(10, 0, "/old/a")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testfiles::TempDir dir;
    ASSERT_TRUE(dumpfixture::WriteFile(dir.File(kDumpFileName), old));
    ASSERT_EQ(chmod(dir.File(kDumpFileName).c_str(), 0600), 0);
    HeldDump h;
    StartHeldDump(dir.path(), HeldAt::kWrite, &h, c.ignored ? c.sent : std::vector<int>{});
    for (int signal : c.sent) kill(h.dump.pid(), signal);
    const Outcome ended = Finish(&h);
    ASSERT_TRUE(h.held) << "the DUMP was not held while it wrote";
    EXPECT_EQ(h.names.size(), 2u) << "the new file beside the old dump";
    EXPECT_EQ(h.fresh & 0777, 0600u) << "the new file while it was written";
    if (c.ignored) {
      EXPECT_EQ(ended.code, 0) << testrun::Describe(ended);
      EXPECT_EQ(testfiles::ReadFile(dir.File(kDumpFileName)).size(), 2 * sizeof(ProcessDetails));
    } else {
      const bool bySent = std::count(c.sent.begin(), c.sent.end(), ended.signal) == 1;
      EXPECT_TRUE(bySent) << testrun::Describe(ended);
      EXPECT_TRUE(testfiles::ReadFile(dir.File(kDumpFileName)) == old) << "the old dump changed";
    }
    EXPECT_EQ(testfiles::Names(dir.path()), std::set<std::string>{kDumpFileName})
        << "a file left beside the dump";
  }
}

// Once the new dump has its name, a signal no longer ends the DUMP: it
// tells of the new dump and ends with 0, whatever came during the rename.
// A rename that fails leaves the old dump (here a directory in its place),
// so the signal that came meanwhile then ends the DUMP, and no new file
// stays.
TEST_F(FileFaults, ASignalDuringTheRenameCannotHideTheNewDump) {
  const std::vector<EndingSignal> signals = EndingSignals();
  for (const EndingSignal& s : signals) {
    for (const HeldAt at : {HeldAt::kRename, HeldAt::kRenameThatFails}) {
      const bool fails = at == HeldAt::kRenameThatFails;
      SCOPED_TRACE(std::string(s.name) + (fails ? ", the rename fails" : ""));
      testfiles::TempDir dir;
      ASSERT_TRUE(dumpfixture::WriteFile(dir.File(kDumpFileName),
                                         dumpfixture::Bytes({Record(10, 0, "/old/a")})));
      HeldDump h;
      StartHeldDump(dir.path(), at, &h);
      kill(h.dump.pid(), s.number);
      const Outcome ended = Finish(&h);
      ASSERT_TRUE(h.held) << "the DUMP was not held at its rename";
      struct stat st;
      ASSERT_EQ(lstat(dir.File(kDumpFileName).c_str(), &st), 0);
      EXPECT_EQ(testfiles::Names(dir.path()), std::set<std::string>{kDumpFileName})
          << "a file left beside the dump";
      if (fails) {
        EXPECT_EQ(ended.signal, s.number) << testrun::Describe(ended);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "what stood there is gone";
        continue;
      }
      EXPECT_EQ(ended.code, 0) << testrun::Describe(ended);
      EXPECT_EQ(ended.out, "\n- Dumped data of 2 processes\n");
      EXPECT_EQ(testfiles::ReadFile(dir.File(kDumpFileName)).size(), 2 * sizeof(ProcessDetails));
    }
  }
}

// A file size limit that the new dump outgrows: the write fails with 31,
// and the signal that the kernel sends with it does not end the DUMP. The
// record that did not fit is named, standard error tells the cause, and
// only the old dump stays.
TEST_F(FileFaults, ADumpPastTheFileSizeLimitEndsWith31AndKeepsTheOldOne) {
  constexpr rlim_t kLimit = 51200;
  static char names[200][16];
  std::vector<Os2TestProcess> many;
  for (ULONG i = 0; i < 200; ++i) {
    std::snprintf(names[i], sizeof names[i], "/opt/p%03u", unsigned(i));
    many.push_back({0x100 + i, 0, 4, 0, 1, 0x100 + i, nullptr, 0, names[i]});
  }
  const std::string old = dumpfixture::Bytes({Record(10, 0, "/old/a")});
  ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), old));
  const Outcome run = testrun::RunInFork([&] {
    std::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 94;
    return RunDriver(dir_.path(), "DUMP", many.data(), many.size());
  });
  const ULONG first = ULONG(kLimit / sizeof(ProcessDetails));  // the record cut at the limit
  char line[64];
  std::snprintf(line, sizeof line, "\n31: data of 0x%04x - %s\n", unsigned(0x100 + first),
                names[first]);
  EXPECT_EQ(run, (Outcome{line,
                          "error: cannot write dump file veltraks.dmp, rc=31 (file too large)\n",
                          31}))
      << testrun::Describe(run);
  EXPECT_TRUE(testfiles::ReadFile(dir_.File(kDumpFileName)) == old) << "the old dump changed";
  EXPECT_EQ(testfiles::Names(dir_.path()), std::set<std::string>{kDumpFileName})
      << "a file left beside the dump";
}

}  // namespace
