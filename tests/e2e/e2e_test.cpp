// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_run.h"
#include "driver_texts.h"
#include "dump_fixture.h"
#include "printable_rule.h"
#include "process_ids.h"
#include "task_ids.h"

using denlo::ProcessDetails;
using drivertexts::kHeader;
using drivertexts::kNoStatus;
using dumpfixture::Record;
using testrun::Outcome;

namespace {

const std::string kBanner =
    "\nDENLO V" DENLO_VERSION " - the process tree, on Linux, by the DENLO developers";
const std::string kHelp =
    "\n\n Syntax:  DENLO [part_of_name]\n\n"
    "  DENLO shows the hierarchical process tree in textmode.\n\n"
    "  If a part of a program name is given, the processes are shown, which\n"
    "  executable pathnames include this part, as well as their parent and child\n"
    "  processes.\n";
const std::string kHeaderGerman =
    "\nPID  Typ  Programm\n---- ---- -----------------------------------\n";
constexpr int kDiskFull = 112;  // the code of a write to a full disk
const std::string kNoStatusGerman =
    "Fehler: die Prozessstatusliste kann nicht ermittelt werden.\n";

// n is the number of records in the dump, not of the lines listed: records that the tree does not
// reach or the filter drops still count.
std::string ReadLine(size_t n) {
  return "\n- Read dumped data of " + std::to_string(n) + " processes\n";
}

// A (child of 0), B (child of A), C (child of B) and D (child of 0).
const std::vector<ProcessDetails> kAbcd = {
    Record(10, 0, "/opt/a"), Record(11, 10, "/opt/bee"), Record(12, 11, "/opt/c"),
    Record(13, 0, "/opt/d")};
// The pid is hex with at least four digits, so 10 shows as 000a. Nine columns come before the
// indent, which is 4 * depth wide but at least one blank: names start in column 10 at depth 0, 13
// at depth 1 and 17 at depth 2.
const std::string kAbcdLines =
    "000a DET  /opt/a\n000b DET     /opt/bee\n000c DET         /opt/c\n000d DET  /opt/d\n";

// The built denlo with `args`, exactly the environment `env` (and the
// sanitizers' settings), in `cwd`.
testrun::Program DenloIn(const std::string& cwd, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  std::vector<std::string> argv = {DENLO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return {argv, env, cwd};
}

// The environment of a run in English, in `mode` (nullptr: none).
std::vector<std::string> EnvironmentOf(const char* mode, const char* language = "eng") {
  std::vector<std::string> env{std::string("DENLO_LANGUAGE=") + language};
  if (mode != nullptr) env.push_back(std::string("VELTRAKS_PSTAT=") + mode);
  return env;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }

  void WriteDump(const std::vector<ProcessDetails>& records) {
    ASSERT_TRUE(dumpfixture::WriteFile(dir_.File("veltraks.dmp"), dumpfixture::Bytes(records)));
  }
  Outcome Denlo(const std::vector<std::string>& args, const char* mode = nullptr,
                const char* language = "eng") {
    return testrun::Run(DenloIn(dir_.path(), args, EnvironmentOf(mode, language)));
  }
  void ExpectRun(const Outcome& run, const std::string& out, const std::string& err, int code) {
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.code, code) << testrun::Describe(run).substr(0, 400);
  }

  dumpfixture::TempDir dir_;
};

TEST_F(E2eTest, AnArgumentBeginningWithSlashQuestionMarkShowsTheHelp) {
  for (const char* arg : {"/?", "/?x", "/?anything else"}) {
    SCOPED_TRACE(arg);
    // No process status is obtained: READ without a dump file does not fail.
    ExpectRun(Denlo({arg}, "READ"), kBanner + kHelp, "", 0);
  }
}

// The flags of every Linux command, exactly as written; any other argument,
// other letter cases included, is the filter. No process status is obtained
// for help or version: READ without a dump file does not fail.
TEST_F(E2eTest, HelpAndVersionFlagsAndEverythingElseIsTheFilter) {
  const std::string version = kBanner.substr(1) + "\n";
  const struct {
    const char* arg;
    // A reference member bound to a temporary in a braced aggregate initialisation keeps that
    // temporary alive as long as the array. Giving this struct a constructor would end that and
    // leave the references dangling.
    const std::string& out;
  } flags[] = {{"-h", kBanner + kHelp},
               {"--help", kBanner + kHelp},
               {"-?", kBanner + kHelp},
               {"--version", version}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.arg);
    ExpectRun(Denlo({f.arg}, "READ"), f.out, "", 0);
    // The flag wins although a further argument that could be a filter follows it.
    ExpectRun(Denlo({f.arg, "/opt"}, "READ"), f.out, "", 0);
  }
  WriteDump(kAbcd);
  // Near misses of the flags: longer, shorter or in another letter case. None of them occurs in a
  // path of kAbcd, so taking them as filters must give the header and no line; taking one as a
  // flag would print the banner instead.
  for (const char* filter : {"-hx", "-h ", "--help=1", "---help", "-v", "-V", "--versions", "-",
                             "--", "help", "version", "-?x", "-H", "--HeLp", "--VERSION"}) {
    SCOPED_TRACE(filter);
    ExpectRun(Denlo({filter}, "READ"), ReadLine(4) + kHeader, "", 0);
  }
}

TEST_F(E2eTest, AnArgumentNotBeginningWithTheWholeHelpPrefixIsAFilter) {
  // The first path holds "/?" in its middle and the filter "x/?" holds it behind a letter, so a
  // search for the help prefix anywhere in the argument would wrongly show the help.
  WriteDump({Record(1, 0, "/opt/x/?/tool"), Record(2, 0, "/usr/bin/zsh")});
  const struct {
    const char* filter;
    const char* lines;
  } cases[] = {
      {"x/?", "0001 DET  /opt/x/?/tool\n"},
      {"/usr/bin/zsh", "0002 DET  /usr/bin/zsh\n"},  // a slash, but no "/?"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ExpectRun(Denlo({c.filter}, "READ"), ReadLine(2) + kHeader + c.lines, "", 0);
  }
}

TEST_F(E2eTest, WithoutAFilterEveryReachableProcessIsListed) {
  WriteDump(kAbcd);
  ExpectRun(Denlo({}, "READ"), ReadLine(4) + kHeader + kAbcdLines, "", 0);
  ExpectRun(Denlo({""}, "READ"), ReadLine(4) + kHeader + kAbcdLines, "", 0);
}

TEST_F(E2eTest, AFilterListsTheMatchWithItsAncestorsAndDescendants) {
  WriteDump(kAbcd);
  // "bee" occurs only in the path of pid 11. Pid 10 is listed as its ancestor and 12 as its
  // descendant, while 13 shares only the root and is left out.
  const std::string abc = "000a DET  /opt/a\n000b DET     /opt/bee\n000c DET         /opt/c\n";
  ExpectRun(Denlo({"bee"}, "READ"), ReadLine(4) + kHeader + abc, "", 0);
  SCOPED_TRACE("further arguments change nothing");
  // "opt/d" matches pid 13, so its line would appear if the second argument were used as a filter.
  ExpectRun(Denlo({"bee", "opt/d"}, "READ"), ReadLine(4) + kHeader + abc, "", 0);
}

TEST_F(E2eTest, TwoMatchingSiblingsAreListedWithTheirCommonAncestor) {
  // Pid 5 does not match but is below the match 4, so it is listed. Pid 3 is a sibling of the
  // matches and 6 another child of 0; neither has a match above or below it, so both are missing.
  WriteDump({Record(1, 0, "/r"), Record(2, 1, "/x/tool"), Record(3, 1, "/y"),
             Record(4, 1, "/z/tool"), Record(5, 4, "/w"), Record(6, 0, "/q")});
  ExpectRun(Denlo({"TOOL"}, "READ"),
            ReadLine(6) + kHeader +
                "0001 DET  /r\n0002 DET     /x/tool\n0004 DET     /z/tool\n0005 DET         /w\n",
            "", 0);
}

// The argument, upper-cased in place, finds a path whatever the case of its
// ASCII letters, and only those fold: neither the signs after 'z' nor the
// bytes from 0x80 up (here a small a with diaeresis in UTF-8, whose second
// byte would become that of the capital one). Which bytes fold is the tree
// builder's and base's to test; this is the one run through the command.
TEST_F(E2eTest, TheFilterIgnoresTheCaseOfAsciiLetters) {
  WriteDump({Record(1, 0, "/opt/~x{\xc3\xa4}bin"), Record(2, 0, "/opt/^X[\xc3\x84]BIN")});
  ExpectRun(Denlo({"~X{\xc3\xa4}Bin"}, "READ"),
            ReadLine(2) + kHeader + "0001 DET  /opt/~x{\xc3\xa4}bin\n", "", 0);
}

TEST_F(E2eTest, KindsOfProcessesAndTheirLines) {
  // Thirteen records, ten lines: 0x40 and 0x41 are each other's parent and 0x50 names a parent
  // that has no record, so none of the three is reachable from 0. Pid 0x12345 needs five digits
  // and pushes its line one column to the right, since four is a minimum and not a limit.
  std::vector<ProcessDetails> records = {
      Record(1, 0, "/sbin/init"),        Record(0x10, 1, "/fs", "", 0),
      Record(0x11, 1, "/dos", "", 1),    Record(0x12, 1, "/vio", "", 2),
      Record(0x13, 1, "/pm", "", 3),     Record(0x14, 1, "", "(kernel)", 4),
      Record(0x15, 1, "/five", "", 5),   Record(0x16, 1, "/many", "", 0xFFFFFFFF),
      Record(0x12345, 1, "/big"),        Record(0x30, 0x12345, "/under/big", "", 2),
      Record(0x40, 0x41, "/orphan"),     Record(0x41, 0x40, "/orphan2"),
      Record(0x50, 0x99, "/lost"),
  };
  WriteDump(records);
  ExpectRun(Denlo({}, "READ"),
            ReadLine(records.size()) + kHeader +
                "0001 DET  /sbin/init\n"
                "0010 FS      /fs\n"
                "0011 DOS     /dos\n"
                "0012 VIO     /vio\n"
                "0013 PM      /pm\n"
                "0014 DET     (kernel)\n"
                "0015 ???     /five\n"
                "0016 ???     /many\n"
                "12345 DET     /big\n"
                "0030 VIO         /under/big\n",
            "", 0);
  SCOPED_TRACE("a process without a path never matches by itself");
  // The word stands only in the process name of pid 0x14. The listing shows that name for want of
  // a path, but the filter looks at the path alone.
  ExpectRun(Denlo({"kernel"}, "READ"), ReadLine(records.size()) + kHeader, "", 0);
}

// The entries that the tree does not reach are never listed, whatever the
// heap held before (glibc fills each new block with the byte given).
TEST_F(E2eTest, EntriesTheTreeDoesNotReachAreNeverListedWhateverTheHeapHeld) {
  WriteDump({Record(1, 0, "/sbin/init"), Record(0x40, 0x41, "/orphan"),
             Record(0x41, 0x40, "/orphan2"), Record(2, 1, "/bin/sh"), Record(0x50, 0x99, "/lost")});
  for (const char* fill : {"MALLOC_PERTURB_=1", "MALLOC_PERTURB_=165"}) {
    SCOPED_TRACE(fill);
    const Outcome run =
        testrun::Run(DenloIn(dir_.path(), {}, {"DENLO_LANGUAGE=eng", "VELTRAKS_PSTAT=READ", fill}));
    ExpectRun(run, ReadLine(5) + kHeader + "0001 DET  /sbin/init\n0002 DET     /bin/sh\n", "", 0);
  }
}

TEST_F(E2eTest, ControlCharactersInNamesArePrintedAsQuestionMarks) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x9b1m" would
  // read the 1 as part of the number. The bytes C2 9B are one UTF-8 control character and must
  // give one question mark, not two.
  WriteDump({Record(1, 0, "/bin/evil\x1b[2J\x07"), Record(2, 1, "", "name\xc2\x9b" "1m")});
  ExpectRun(Denlo({}, "READ"),
            ReadLine(2) + kHeader + "0001 DET  /bin/evil?[2J?\n0002 DET     name?1m\n", "", 0);
}

TEST_F(E2eTest, ListPrintsEveryRecordFieldByFieldAndEndsWith1) {
  // Values that differ from field to field, so that swapped fields show up. The status is printed
  // in decimal, 0x40 as 64, while the ids are hex with at least four digits and the module handle
  // with eight.
  ProcessDetails pm = Record(0x12, 1, "C:\\OS2\\PMSHELL.EXE", "pmshell", 3);
  pm.moduleHandle = 0xABCDEF12;
  pm.sessionId = 5;
  pm.status = 0x40;
  pm.threadCount = 9;
  ProcessDetails bare = Record(0x14, 1, "", "(kernel)\x01", 4);
  WriteDump({pm, bare});
  // No path contains the argument and still both records are printed: LIST applies no filter. The
  // code 1 is its normal result here, not a failure.
  ExpectRun(Denlo({"ignored"}, "LIST"),
            ReadLine(2) +
                "\n           pid: 0x0012\n    parent pid: 0x0001\n module handle: 0xabcdef12\n"
                "    session id: 0x0005\n  session type: PM\nsession status: 64\n"
                "  thread count: 9\n      exe name: PMSHELL.EXE\n"
                "     full name: C:\\OS2\\PMSHELL.EXE\n  process name: pmshell\n"
                "\n           pid: 0x0014\n    parent pid: 0x0001\n module handle: 0x00000014\n"
                "    session id: 0x0001\n  session type: DET\nsession status: 0\n"
                "  thread count: 1\n      exe name: \n     full name: \n"
                "  process name: (kernel)?\n",
            "", 1);
}

// Sizes from 4 GiB up are refused with the true size (sparse files here).
TEST_F(E2eTest, DumpFileErrorsPrintTheirTextAndEndWithTheirCode) {
  // The size that "should be" is the given one rounded down to whole records of 552 bytes: 551
  // gives 0, 1000 gives 552, and 4294967295 gives 7780737 * 552 = 4294966824. From 4 GiB up the
  // text names the limit instead, and the true size must not be cut to 32 bits, where 4 GiB would
  // read as 0.
  const struct {
    const char* name;
    bool present;
    off_t size;
    const char* printed;
    int code;
  } cases[] = {
      {"missing", false, 0, "error: dump file veltraks.dmp not found or empty.\n", 2},
      {"empty", true, 0, "error: dump file veltraks.dmp not found or empty.\n", 2},
      {"551 bytes", true, 551,
       "error: invalid filesize of dump file veltraks.dmp, should be 0, is 551\n", 13},
      {"1000 bytes", true, 1000,
       "error: invalid filesize of dump file veltraks.dmp, should be 552, is 1000\n", 13},
      {"4 GiB less 1", true, (off_t(1) << 32) - 1,
       "error: invalid filesize of dump file veltraks.dmp, should be 4294966824, is 4294967295\n",
       13},
      {"4 GiB", true, off_t(1) << 32,
       "error: invalid filesize of dump file veltraks.dmp, should be at most 4294967295, "
       "is 4294967296\n",
       13},
      {"5 GiB", true, off_t(5) << 30,
       "error: invalid filesize of dump file veltraks.dmp, should be at most 4294967295, "
       "is 5368709120\n",
       13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(dir_.File("veltraks.dmp").c_str());
    if (c.present) {
      ASSERT_TRUE(dumpfixture::WriteFile(dir_.File("veltraks.dmp"), ""));
      ASSERT_EQ(truncate(dir_.File("veltraks.dmp").c_str(), c.size), 0);  // sparse
    }
    // Both modes must fail alike: the reason goes to standard output, the general message to
    // standard error, and the code is that of the reason.
    for (const char* mode : {"READ", "LIST"}) {
      ExpectRun(Denlo({}, mode), std::string("\n") + c.printed, kNoStatus, c.code);
    }
  }
}

TEST_F(E2eTest, ModeNamesIgnoreCaseAndAnythingElseIsTheNormalRun) {
  WriteDump(kAbcd);
  ExpectRun(Denlo({}, "rEaD"), ReadLine(4) + kHeader + kAbcdLines, "", 0);
  const Outcome list = Denlo({}, "list");
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.out.compare(0, ReadLine(4).size(), ReadLine(4)), 0) << list.out;
  for (const char* mode : {"LISTX", "", "READ ", "xdump"}) {
    SCOPED_TRACE(std::string("'") + mode + "'");
    const Outcome run = Denlo({"nowhere-at-all"}, mode);
    ExpectRun(run, kHeader, "", 0);
  }
}

TEST_F(E2eTest, MessagesFollowTheLanguageVariable) {
  WriteDump(kAbcd);
  // Only the catalogue's texts change with the language: the line about the read data and the
  // session types stay as they are in English.
  ExpectRun(Denlo({"bee"}, "READ", "deu"),
            ReadLine(4) + kHeaderGerman +
                "000a DET  /opt/a\n000b DET     /opt/bee\n000c DET         /opt/c\n",
            "", 0);
  unlink(dir_.File("veltraks.dmp").c_str());
  ExpectRun(Denlo({}, "READ", "deu"), "\nerror: dump file veltraks.dmp not found or empty.\n",
            kNoStatusGerman, 2);
}

// Linux line ends everywhere, in every language: the catalogue's CR LF is
// written as LF, and nothing else holds a CR.
TEST_F(E2eTest, NothingWrittenHoldsACarriageReturn) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* mode;
    bool dump;
  } runs[] = {
      {"help", {"/?"}, nullptr, false},          {"version", {"--version"}, nullptr, false},
      {"live listing", {}, nullptr, false},      {"READ", {}, "READ", true},
      {"READ, filtered", {"bee"}, "READ", true}, {"LIST", {}, "LIST", true},
      {"no dump", {}, "READ", false},            {"a dump of a wrong size", {}, "LIST", true},
  };
  for (const char* language : {"deu", "eng", "sve"}) {
    for (const auto& r : runs) {
      SCOPED_TRACE(std::string(language) + ", " + r.name);
      unlink(dir_.File("veltraks.dmp").c_str());
      if (r.dump) WriteDump(kAbcd);
      if (std::string(r.name) == "a dump of a wrong size") {
        ASSERT_EQ(truncate(dir_.File("veltraks.dmp").c_str(), 1000), 0);
      }
      const Outcome run = Denlo(r.args, r.mode, language);
      EXPECT_FALSE(run.out.empty());
      EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out.substr(0, 200);
      EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    }
  }
}

// How standard output is broken for a run.
enum class Broken {
  kFull,
  kClosed,
  kReadOnly,
  kPipeWithoutReader,
  kPipeWithoutReaderSigpipeIgnored,
};

// The built denlo with standard output broken as `how` says; standard error
// is caught.
Outcome RunBroken(Broken how, const std::vector<std::string>& args, const char* mode,
                  const std::string& cwd) {
  testrun::Options broken;
  int given = -1;
  if (how == Broken::kFull) {
    given = open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (how == Broken::kReadOnly) {
    given = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } else if (how != Broken::kClosed) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) == 0) {
      close(pipe[0]);  // the reader is gone before the first line
      given = pipe[1];
    }
  }
  broken.out = how == Broken::kClosed ? testrun::kClosed : given;
  if (how == Broken::kPipeWithoutReaderSigpipeIgnored) broken.ignored = {SIGPIPE};
  if (how != Broken::kClosed && given < 0) return Outcome{"", "", -1, 0, "no standard output"};
  const Outcome ended = testrun::Run(DenloIn(cwd, args, EnvironmentOf(mode)), broken);
  if (given >= 0) close(given);
  return ended;
}

// Output that cannot be written fails the run: one line names what happened
// and the code, the code ends the run, whatever was being written; a DUMP
// has put its new file in place all the same. Killed by SIGPIPE, as a
// pipeline expects, when the signal is not ignored, except a DUMP that has
// put its new file in place.
TEST_F(E2eTest, OutputThatCannotBeWrittenEndsTheRunWithItsCode) {
  const std::string prefix = "denlo: cannot write the output: ";
  const struct {
    const char* name;
    Broken how;
    int code;
    std::string err;
  } ways[] = {
      {"full device", Broken::kFull, 112, prefix + "no space left on device (rc=112)\n"},
      {"closed", Broken::kClosed, 6,
       prefix + "standard output is not open for writing (rc=6)\n"},
      {"read-only", Broken::kReadOnly, 6, prefix + "bad file descriptor (rc=6)\n"},
      {"no reader, SIGPIPE ignored", Broken::kPipeWithoutReaderSigpipeIgnored, 31,
       prefix + "broken pipe (rc=31)\n"},
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* mode;
  } runs[] = {{"help", {"-h"}, nullptr},     {"version", {"--version"}, nullptr},
              {"listing", {}, "READ"},       {"live listing", {}, nullptr},
              {"LIST", {}, "LIST"},          {"DUMP", {}, "DUMP"}};
  for (const auto& w : ways) {
    for (const auto& r : runs) {
      SCOPED_TRACE(std::string(w.name) + ", " + r.name);
      WriteDump(kAbcd);
      const Outcome ended = RunBroken(w.how, r.args, r.mode, dir_.path());
      EXPECT_EQ(ended.code, w.code);
      EXPECT_EQ(ended.err, w.err);
      if (r.mode != nullptr && std::string(r.mode) == "DUMP") {
        EXPECT_FALSE(testfiles::ReadFile(dir_.File("veltraks.dmp")) == dumpfixture::Bytes(kAbcd))
            << "the new dump is not in place";
      }
    }
  }
  // A DUMP whose new dump stands holds every signal that would end it, so
  // that no signal says that the old dump stayed: the output's line and
  // code tell what happened, as with SIGPIPE ignored.
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string("no reader, ") + r.name);
    WriteDump(kAbcd);
    const Outcome ended = RunBroken(Broken::kPipeWithoutReader, r.args, r.mode, dir_.path());
    const bool dump = r.mode != nullptr && std::string(r.mode) == "DUMP";
    EXPECT_EQ(ended.signal, dump ? 0 : SIGPIPE);
    EXPECT_EQ(ended.code, dump ? 31 : -1);
    EXPECT_EQ(ended.err, dump ? prefix + "broken pipe (rc=31)\n" : "");
  }
}

// The built denlo writing into a pipe that is not blocking (as programs of
// event loops hand one down) and holds one page, read a little at a time
// with pauses: every write soon finds the pipe full.
Outcome RunIntoSlowPipe(const std::vector<std::string>& args, const char* mode,
                        const std::string& cwd) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Outcome{"", "", -1, 0, "no pipe"};
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  testrun::Options slow;
  slow.out = out[1];
  testrun::Child child = testrun::Start(DenloIn(cwd, args, EnvironmentOf(mode)), slow);
  close(out[1]);
  std::string text;
  char piece[1024];
  for (ssize_t n; (n = read(out[0], piece, sizeof piece)) > 0;) {
    text.append(piece, size_t(n));
    usleep(100);
  }
  close(out[0]);
  Outcome run = child.Wait();
  run.out = text;
  return run;
}

// A standard output that is not blocking gets every byte: the writer waits
// whenever the pipe is full, as it waits on a blocking one.
TEST_F(E2eTest, ANonBlockingPipeReadSlowlyGetsTheWholeOutput) {
  std::vector<ProcessDetails> records;
  for (uint32_t i = 1; i <= 3000; ++i) {
    records.push_back(Record(i, i % 7 == 1 ? 0 : i - 1, ("/opt/p" + std::to_string(i)).c_str()));
  }
  WriteDump(records);
  for (const char* mode : {"READ", "LIST"}) {
    SCOPED_TRACE(mode);
    const Outcome whole = Denlo({}, mode);
    ASSERT_GT(whole.out.size(), 65536u) << "the output must outgrow a block";
    const Outcome slow = RunIntoSlowPipe({}, mode, dir_.path());
    EXPECT_EQ(slow.code, whole.code);
    EXPECT_EQ(slow.err, "");
    EXPECT_EQ(slow.out.size(), whole.out.size());
    EXPECT_TRUE(slow.out == whole.out) << "the bytes differ";
  }
}

// Malformed dumps end with a listing and a code, never a crash or a hang.
TEST_F(E2eTest, DuplicateIdsFillTheArrayAndEndWith111) {
  // The array has one entry per record, four here. Id 1 is found twice under 0 and each time
  // brings its child 2, which fills all four, so /zero finds no room. Both lines of id 1 show /a:
  // the details are looked up by id, and the first record answers.
  WriteDump({Record(1, 0, "/a"), Record(1, 0, "/a2"), Record(2, 1, "/b"), Record(0, 0, "/zero")});
  ExpectRun(Denlo({}, "READ"),
            ReadLine(4) + kHeader + "0001 DET  /a\n0002 DET     /b\n0001 DET  /a\n0002 DET     /b\n",
            "", 111);
}

// The all-ones id stands for every process where children are asked for:
// a record with that id is listed, without children, and nothing twice.
TEST_F(E2eTest, AProcessWhoseIdIsAllOnesIsListedWithoutChildren) {
  // Pid 2 names the all-ones id as its parent and is therefore not reached: four records are read
  // and three listed.
  WriteDump({Record(1, 0, "/a"), Record(0xFFFFFFFF, 1, "/all"), Record(2, 0xFFFFFFFF, "/b"),
             Record(3, 0, "/c")});
  ExpectRun(Denlo({}, "READ"),
            ReadLine(4) + kHeader + "0001 DET  /a\nffffffff DET     /all\n0003 DET  /c\n", "", 0);
}

TEST_F(E2eTest, ParentLoopsAreListedOnceAlongThePath) {
  // The path runs 0, 1, 2, 6 and meets 2 again, which is listed once more but not descended into.
  // That line shows /b and not /b-again, because the first record with the id gives the details.
  // Pids 3, 4 and 5 hang only on themselves or each other and are missing.
  WriteDump({Record(1, 0, "/a"), Record(2, 1, "/b"), Record(3, 3, "/self"), Record(4, 5, "/l4"),
             Record(5, 4, "/l5"), Record(0, 0, "/zero"), Record(6, 2, "/six"),
             Record(2, 6, "/b-again")});
  ExpectRun(Denlo({}, "READ"),
            ReadLine(8) + kHeader +
                "0001 DET  /a\n0002 DET     /b\n0006 DET         /six\n"
                "0002 DET             /b\n0000 DET  /zero\n",
            "", 0);
}

TEST_F(E2eTest, TextsWithoutTheirNulEndAtTheFieldsLastByte) {
  ProcessDetails r = Record(7, 0, "");
  // Overwrites the fields completely, NUL included. The expected texts have 259 characters because
  // the last byte of each field is given up for the terminator. With no slash in it, the whole
  // path is also the exe name.
  std::memset(r.fullName, 'A', sizeof(r.fullName));
  std::memset(r.processName, 'p', sizeof(r.processName));
  WriteDump({r});
  const std::string full(259, 'A');
  const std::string name(259, 'p');
  ExpectRun(Denlo({}, "READ"), ReadLine(1) + kHeader + "0007 DET  " + full + "\n", "", 0);
  ExpectRun(Denlo({}, "LIST"),
            ReadLine(1) +
                "\n           pid: 0x0007\n    parent pid: 0x0000\n module handle: 0x00000007\n"
                "    session id: 0x0000\n  session type: DET\nsession status: 0\n"
                "  thread count: 1\n      exe name: " + full + "\n     full name: " + full +
                "\n  process name: " + name + "\n",
            "", 1);
}

TEST_F(E2eTest, AMillionDeepChainIsReadBuiltAndFiltered) {
  // Deep enough that a walk with one call per level would be likely to exhaust the stack. The
  // filter must match nothing: with an indent of 4 * depth, a full listing would come to about 2 *
  // 10^12 bytes.
  const uint32_t depth = 1000000;
  FILE* f = std::fopen(dir_.File("veltraks.dmp").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // One record is reused and written straight to the file, so the test does not hold the dump of
  // 552 million bytes in memory.
  ProcessDetails r = Record(1, 0, "/chain/link");
  for (uint32_t i = 1; i <= depth; ++i) {
    r.pid = i;
    r.parentPid = i - 1;
    ASSERT_EQ(std::fwrite(&r, sizeof(r), 1, f), 1u);
  }
  ASSERT_EQ(std::fclose(f), 0);
  ExpectRun(Denlo({"nomatch"}, "READ"), ReadLine(depth) + kHeader, "", 0);
}

// Whether `pid` and each of its ancestors (by `parentOf`, 0 at the top) was
// one process, of the same start, through both reads of the start times.
bool LivedThrough(unsigned pid, const std::function<bool(unsigned, unsigned*)>& parentOf,
                  const std::map<unsigned, unsigned long long>& first,
                  const std::map<unsigned, unsigned long long>& last,
                  std::map<unsigned, bool>* known) {
  if (pid == 0) return true;
  const auto seen = known->find(pid);
  if (seen != known->end()) return seen->second;
  (*known)[pid] = false;  // a loop never lived through
  const auto a = first.find(pid), b = last.find(pid);
  unsigned parent = 0;
  const bool same = a != first.end() && b != last.end() && a->second == b->second &&
                    parentOf(pid, &parent);
  return (*known)[pid] = same && LivedThrough(parent, parentOf, first, last, known);
}

// What differed, a line for each process: the first twenty, and a count.
struct Differences {
  std::string lines;
  size_t count = 0;
  void Add(const std::string& line) {
    if (++count <= 20) lines += line + "\n";
  }
  std::string Text() const {
    return count <= 20 ? lines : lines + "and " + std::to_string(count - 20) + " more\n";
  }
};

struct ListedProcess {
  unsigned parent;
  std::string name;
  std::string line;
};

// The listing's tree: each line's parent is the nearest line above it one
// level up; the name begins one column behind the type at depth 0, and
// 4 * depth columns behind it below.
std::map<unsigned, ListedProcess> ListedTree(const std::string& out) {
  std::map<unsigned, ListedProcess> tree;
  const size_t start = out.find(kHeader);
  if (start == std::string::npos) return tree;
  std::istringstream in(out.substr(start + kHeader.size()));
  std::vector<unsigned> path;  // the pid at each depth of the current line
  for (std::string line; std::getline(in, line);) {
    const size_t pidEnd = line.find(' ');
    const size_t nameAt = line.find_first_not_of(' ', pidEnd + 5);
    if (pidEnd == std::string::npos || nameAt == std::string::npos) continue;
    const size_t indent = nameAt - (pidEnd + 5);
    const size_t depth = indent == 1 ? 0 : indent / 4;
    const unsigned pid = unsigned(std::stoul(line.substr(0, pidEnd), nullptr, 16));
    path.resize(std::min(depth, path.size()));
    tree[pid] = {path.empty() ? 0u : path.back(), line.substr(nameAt), line};
    path.push_back(pid);
  }
  return tree;
}

std::string Hex(unsigned pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x", pid);
  return text;
}

// Processes that lived through the whole test, they and their ancestors,
// under the same parents and lines in the live listings before and after
// the dump, show the same lines read back from the dump. Processes that
// come and go meanwhile, or whose pids are given to others, are passed over.
TEST_F(E2eTest, ADumpOfThisMachineReadsBackAsTheLiveTree) {
  const auto startedFirst = processids::StartTimes();
  const Outcome before = Denlo({});
  const Outcome dump = Denlo({}, "DuMp");
  const Outcome read = Denlo({}, "READ");
  const Outcome after = Denlo({});
  const auto startedLast = processids::StartTimes();
  ASSERT_EQ(before.code, 0) << before.err;
  ASSERT_EQ(after.code, 0) << after.err;
  if (dump.code == kDiskFull) {
    GTEST_SKIP() << "the disk of " << dir_.path() << " is full:\n" << dump.out << dump.err;
  }
  ASSERT_EQ(dump.code, 0) << dump.out << dump.err;
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(dump.err, "");

  struct stat st;
  ASSERT_EQ(stat(dir_.File("veltraks.dmp").c_str(), &st), 0);
  ASSERT_EQ(st.st_size % 552, 0);
  const size_t records = size_t(st.st_size / 552);
  ASSERT_GT(records, 0u);
  EXPECT_EQ(dump.out.compare(0, 1, "\n"), 0);
  const std::string dumped = "- Dumped data of " + std::to_string(records) + " processes\n";
  ASSERT_GE(dump.out.size(), dumped.size());
  EXPECT_EQ(dump.out.substr(dump.out.size() - dumped.size()), dumped);
  EXPECT_EQ(read.out.compare(0, ReadLine(records).size() + kHeader.size(),
                             ReadLine(records) + kHeader),
            0);

  const auto first = ListedTree(before.out), last = ListedTree(after.out);
  const auto fromDump = ListedTree(read.out);
  const auto unchanged = [&](unsigned pid, unsigned* parent) {
    const auto a = first.find(pid), b = last.find(pid);
    if (a == first.end() || b == last.end() || a->second.line != b->second.line ||
        a->second.parent != b->second.parent) {
      return false;
    }
    *parent = a->second.parent;
    return true;
  };
  std::map<unsigned, bool> known;
  size_t stable = 0;
  Differences differed;
  for (const auto& [pid, listed] : first) {
    if (!LivedThrough(pid, unchanged, startedFirst, startedLast, &known)) continue;
    ++stable;
    const auto back = fromDump.find(pid);
    if (back == fromDump.end()) {
      differed.Add("pid " + Hex(pid) + ": live \"" + listed.line + "\", not in the dump");
    } else if (back->second.line != listed.line || back->second.parent != listed.parent) {
      differed.Add("pid " + Hex(pid) + ": live \"" + listed.line + "\" under " +
                   Hex(listed.parent) + ", from the dump \"" + back->second.line + "\" under " +
                   Hex(back->second.parent));
    }
  }
  EXPECT_EQ(differed.Text(), "");
  const unsigned self = unsigned(getpid());
  EXPECT_TRUE(first.count(self) && fromDump.count(self)) << "this test's own process";
  EXPECT_GE(stable, 2u);
}

// pid -> parent pid of every process, as `ps -e -o pid,ppid` lists them.
std::map<unsigned, unsigned> PsParents() {
  std::map<unsigned, unsigned> parents;
  // The empty titles after "=" suppress the heading, which would stop fscanf at its first word. If
  // ps cannot be started the map stays empty, and the test then fails on its count of checked
  // processes.
  FILE* ps = popen("ps -e -o pid=,ppid=", "r");
  unsigned pid = 0, parent = 0;
  while (ps != nullptr && std::fscanf(ps, "%u %u", &pid, &parent) == 2) parents[pid] = parent;
  if (ps != nullptr) pclose(ps);
  return parents;
}

std::string ExecutableOf(unsigned pid) {
  char path[64], target[4096];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  const ssize_t n = readlink(path, target, sizeof target);
  // readlink writes no NUL, so the length comes from its result. A failure, as for a kernel thread
  // or a process that has ended, gives an empty name, which the caller does not compare.
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// Every process that lived through the test, it and its ancestors, under
// the same parents in `ps` before and after the run, is listed under that
// parent, with its executable as a terminal may show it where no exec came
// between the reads around the run. Processes that come and go meanwhile,
// or whose pids are given to others, are passed over.
TEST_F(E2eTest, TheLiveListingIsTheTreeThatPsDescribes) {
  const auto startedFirst = processids::StartTimes();
  const auto before = PsParents();
  std::map<unsigned, std::string> exeBefore;
  for (const auto& entry : before) exeBefore[entry.first] = ExecutableOf(entry.first);
  const Outcome live = Denlo({});
  const auto after = PsParents();
  std::map<unsigned, std::string> exeAfter;
  for (const auto& entry : after) exeAfter[entry.first] = ExecutableOf(entry.first);
  const auto startedLast = processids::StartTimes();
  ASSERT_FALSE(before.empty() || after.empty()) << "ps listed nothing";
  ASSERT_EQ(live.code, 0) << live.err;
  ASSERT_EQ(live.out.compare(0, kHeader.size(), kHeader), 0);
  const auto listed = ListedTree(live.out);

  const auto kept = [&](unsigned pid, unsigned* parent) {
    const auto b = before.find(pid), a = after.find(pid);
    if (b == before.end() || a == after.end() || b->second != a->second) return false;
    *parent = b->second;
    return true;
  };
  std::map<unsigned, bool> known;
  size_t checked = 0;
  Differences differed;
  for (const auto& [pid, parent] : before) {
    if (!LivedThrough(pid, kept, startedFirst, startedLast, &known)) continue;
    ++checked;
    const std::string exe = exeBefore[pid];
    const bool named = !exe.empty() && exe.size() < denlo::kProcessNameSize && exe == exeAfter[pid];
    const std::string ps = "ps: pid " + Hex(pid) + " under " + Hex(parent) +
                           (named ? ", " + printable::Shown(exe) : std::string());
    const auto line = listed.find(pid);
    if (line == listed.end()) {
      differed.Add(ps + "; not listed");
    } else if (line->second.parent != parent ||
               (named && line->second.name != printable::Shown(exe))) {
      differed.Add(ps + "; listed \"" + line->second.line + "\" under " +
                   Hex(line->second.parent));
    }
  }
  EXPECT_EQ(differed.Text(), "");
  EXPECT_GE(checked, 2u);
  EXPECT_TRUE(listed.count(unsigned(getpid()))) << "this test's own process";
}

// A child of `threads` threads in all; once each of them is running, its pid.
pid_t StartThreadedChild(int threads) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 1; i < threads; ++i) std::thread([] { pause(); }).detach();
    const char up = 1;
    if (write(ready[1], &up, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char up = 0;
  const bool started = read(ready[0], &up, 1) == 1;
  close(ready[0]);
  return started ? pid : -1;
}

uint32_t TaskCount(pid_t pid) { return uint32_t(taskids::TaskIds(pid).size()); }

// The listing reads no thread, yet DUMP stores, and LIST shows, the true
// number of each process's threads: the kernel's.
TEST_F(E2eTest, ADumpHoldsTheKernelsThreadCountAndListShowsIt) {
  const pid_t threaded = StartThreadedChild(5);
  ASSERT_GT(threaded, 0);
  // Taken again when a sanitizer started or ended a thread there meanwhile.
  uint32_t threads = 0;
  Outcome dump;
  Outcome list;
  for (int attempt = 0; attempt < 5; ++attempt) {
    threads = TaskCount(threaded);
    dump = Denlo({}, "DUMP");
    list = Denlo({}, "LIST");
    if (TaskCount(threaded) == threads) break;
  }
  kill(threaded, SIGKILL);
  waitpid(threaded, nullptr, 0);
  ASSERT_GE(threads, 5u);
  ASSERT_EQ(dump.code, 0) << dump.out << dump.err;
  const std::string bytes = testfiles::ReadFile(dir_.File("veltraks.dmp"));
  ASSERT_EQ(bytes.size() % sizeof(ProcessDetails), 0u);
  const std::vector<ProcessDetails> records = dumpfixture::Records(bytes);
  const auto record = std::find_if(records.begin(), records.end(), [&](const ProcessDetails& r) {
    return r.pid == uint32_t(threaded);
  });
  ASSERT_NE(record, records.end());
  EXPECT_EQ(record->threadCount, threads);
  char pid[32];
  std::snprintf(pid, sizeof pid, "           pid: 0x%04x\n", unsigned(threaded));
  const size_t at = list.out.find(pid);
  ASSERT_NE(at, std::string::npos) << list.out;
  const std::string count = "  thread count: " + std::to_string(threads) + "\n";
  EXPECT_EQ(list.out.find(count, at), list.out.find("  thread count: ", at)) << list.out.substr(at, 400);
}

}  // namespace
