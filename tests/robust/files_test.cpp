// SPDX-License-Identifier: MIT
// The dump file under faults: a directory the command may not write, a
// planted link in place of the dump file, and a dump that another process
// holds open for writing.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "app.h"
#include "dump_fixture.h"
#include "os2test.h"
#include "procsrc.h"
#include "robust_run.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::procsrc;
using namespace denlo::app;

using dumpfixture::Record;
using robust::Outcome;

namespace {

constexpr char kNobody[] = "65534";
constexpr char kSetpriv[] = "/usr/bin/setpriv";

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

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // The built command in the test directory, `prefix` in front of it.
  Outcome Denlo(const char* mode, std::vector<std::string> prefix = {}) {
    prefix.push_back(DENLO_BINARY);
    return robust::RunProgram(prefix, {"DENLO_LANGUAGE=eng", std::string("VELTRAKS_PSTAT=") + mode},
                              dir_.path());
  }
  // DUMP of kProcesses by the driver in a fork of this test.
  Outcome DumpInFork() {
    return robust::InFork([&] {
      if (chdir(dir_.path().c_str()) != 0) return 97;
      setenv("DENLO_LANGUAGE", "eng", 1);
      setenv("VELTRAKS_PSTAT", "DUMP", 1);
      Os2TestSetProcesses(kProcesses, sizeof kProcesses / sizeof kProcesses[0]);
      char name[] = "denlo";
      char* argv[] = {name, nullptr};
      return DenloMain(1, argv);
    });
  }

  testfiles::TempDir dir_;
};

// Every record is refused and named with code 5; the run still ends with 0,
// as a dump whose single records fail does.
TEST_F(FileFaults, DumpIntoADirectoryWithoutWritePermissionNamesEveryRefusedRecord) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "running as root without " << kSetpriv;
    prefix = {kSetpriv, std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
              "--clear-groups"};
  } else if (access(dir_.path().c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user can write into a directory of mode 0555";
  }
  const Outcome run = Denlo("DUMP", prefix);
  chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(run.code, 0) << robust::Describe(run);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "- Dumped data of 0 processes");
  size_t refused = 0;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.compare(0, 13, "5: data of 0x") == 0 && l.find(" - ") != std::string::npos) {
      ++refused;
    } else {
      EXPECT_EQ(l.compare(0, 37, "Error quering process details for pid"), 0) << l;
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_FALSE(testfiles::Exists(dir_.File(kDumpFileName)));
}

TEST_F(FileFaults, DumpOverALinkReplacesTheLinkAndLeavesItsTargetAlone) {
  const std::string target = dir_.File("precious");
  ASSERT_TRUE(testfiles::WriteFile(target, "keep me\n"));
  const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(target.c_str(), old), 0);
  ASSERT_EQ(symlink(target.c_str(), dir_.File(kDumpFileName).c_str()), 0);

  const Outcome run = DumpInFork();
  EXPECT_EQ(run, (Outcome{"\n- Dumped data of 2 processes\n", "", 0})) << robust::Describe(run);
  EXPECT_EQ(testfiles::ReadFile(target), "keep me\n");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_EQ(lstat(dir_.File(kDumpFileName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced by the dump";
  EXPECT_EQ(st.st_size, off_t(2 * sizeof(ProcessDetails)));
}

// Whether the link is replaced or every record is refused, nothing is
// created where the link points.
TEST_F(FileFaults, DumpOverADanglingLinkNeverCreatesItsTarget) {
  const std::string target = dir_.File("planted");
  ASSERT_EQ(symlink(target.c_str(), dir_.File(kDumpFileName).c_str()), 0);

  const Outcome run = DumpInFork();
  EXPECT_FALSE(testfiles::Exists(target));
  struct stat st;
  ASSERT_EQ(lstat(dir_.File(kDumpFileName).c_str(), &st), 0);
  if (S_ISREG(st.st_mode)) {
    EXPECT_EQ(run, (Outcome{"\n- Dumped data of 2 processes\n", "", 0})) << robust::Describe(run);
  } else {
    EXPECT_EQ(run, (Outcome{"\n5: data of 0x0001 - /sbin/init\n5: data of 0x0020 - /usr/bin/bash\n"
                            "- Dumped data of 0 processes\n",
                            "", 0}))
        << robust::Describe(run);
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
                           robust::kNoStatus, 32};
  for (const char* mode : {"READ", "LIST"}) {
    const Outcome run = Denlo(mode);
    EXPECT_EQ(run, refused) << mode << ": " << robust::Describe(run);
  }
  DosClose(file);
  const Outcome run = Denlo("READ");
  EXPECT_EQ(run, (Outcome{"\n- Read dumped data of 2 processes\n" + robust::kHeader +
                              "000a DET  /opt/a\n000b DET     /opt/b\n",
                          "", 0}))
      << robust::Describe(run);
}

}  // namespace
