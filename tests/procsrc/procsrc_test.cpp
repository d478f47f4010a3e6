// SPDX-License-Identifier: MIT
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "captured_output.h"
#include "test_files.h"
#include "dump_fixture.h"
#include "os2test.h"
#include "test_processes.h"
#include "little_endian.h"
#include "procsrc.h"
#include "procsrc_internal.h"
#include "dump_walk.h"
#include "pid_index.h"
#include "tree_model.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::procsrc;

using dumpfixture::Record;

namespace {

// Stored numbers are little-endian on every host, at any address.
TEST(StoredLittleEndian, NumbersGoLowestByteFirst) {
  const unsigned char stored[] = {0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  const unsigned char* at = stored + 1;  // never aligned for the wider numbers
  EXPECT_EQ(base::LoadLittleEndian<uint16_t>(at), 0x0708u);
  EXPECT_EQ(base::LoadLittleEndian<uint32_t>(at), 0x05060708u);
  EXPECT_EQ(base::LoadLittleEndian<uint64_t>(at), 0x0102030405060708u);
  char written[9] = {};
  base::StoreLittleEndian(written + 1, uint16_t{0x0708});
  EXPECT_EQ(std::string(written, 9), std::string("\0\x08\x07\0\0\0\0\0\0", 9));
  base::StoreLittleEndian(written + 1, uint64_t{0x0102030405060708});
  EXPECT_EQ(std::memcmp(written, stored, sizeof stored), 0);
  base::StoreLittleEndian(written + 1, uint32_t{0xA1B2C3D4});
  EXPECT_EQ(std::string(written, 9), std::string("\0\xD4\xC3\xB2\xA1\x04\x03\x02\x01", 9));
}

// The records of the tests' dump files are those of a file written on any
// machine: every number little-endian, the texts as they are. Their numbers
// come back native.
TEST(DumpFixture, WritesEveryNumberLittleEndian) {
  ProcessDetails bash = Record(0x2a, 1, "/usr/bin/bash", "bash", kSessionWindowed);
  bash.status = 0x40;
  bash.threadCount = 0x01020304;
  const std::string bytes = dumpfixture::Bytes({bash});
  ASSERT_EQ(bytes.size(), kDumpRecordSize);
  // pid, parent, module handle, session; type, status, threads, exeName
  const std::string numbers(
      "\x2a\0\0\0" "\x01\0\0\0" "\x2a\0\0\0" "\x01\0\0\0"
      "\x02\0\0\0" "\x40\0\0\0" "\x04\x03\x02\x01" "\xef\xbe\xad\xde",
      32);
  EXPECT_EQ(bytes.substr(0, 32), numbers);
  EXPECT_EQ(bytes.substr(32, 14), std::string("/usr/bin/bash\0", 14));
  EXPECT_EQ(bytes.substr(292, 5), std::string("bash\0", 5));
  const std::vector<ProcessDetails> back = dumpfixture::Records(bytes + "part");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(std::memcmp(&back[0], &bash, sizeof bash), 0);
}

// The largest ULONG stands beside 5 and 6 so that a bound check made on a signed value, which
// would take it for -1, shows up as a wrong name.
TEST(SessionTypeName, NamesTheFiveKindsAndClampsEverythingAbove) {
  const struct {
    ULONG type;
    const char* name;
  } cases[] = {{0, "FS"},  {1, "DOS"}, {2, "VIO"},        {3, "PM"},
               {4, "DET"}, {5, "???"}, {6, "???"}, {0xFFFFFFFF, "???"}};
  for (const auto& c : cases) EXPECT_STREQ(SessionTypeName(c.type), c.name) << c.type;
}

// The last separator of either kind decides: "a\\b/c" and "a/b\\c" both give "c". Without a
// separator the whole text is the file name, and a text that ends in one, such as "dir/", has an
// empty file name.
TEST(LinkProcessName, DesignatesTheFileNamePartOfTheFullName) {
  const struct {
    const char* fullName;
    const char* exeName;
  } cases[] = {
      {"C:\\OS2\\PMSHELL.EXE", "PMSHELL.EXE"}, {"/usr/bin/bash", "bash"},
      {"a\\b/c", "c"},                         {"a/b\\c", "c"},
      {"noslash", "noslash"},                  {"", ""},
      {"dir/", ""},
  };
  for (const auto& c : cases) {
    // Record leaves 0xDEADBEEF in exeName, so the right name can only come from what
    // LinkProcessName stores there.
    ProcessDetails r = Record(1, 0, c.fullName);
    LinkProcessName(&r);
    EXPECT_STREQ(ExeNameOf(&r), c.exeName) << c.fullName;
  }
  LinkProcessName(nullptr);  // no record: nothing to do
}

class DumpSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    setenv("VELTRAKS_PSTAT", "read", 1);
  }
  void TearDown() override {
    FreeProcessStatus(status_);
    EXPECT_EQ(chdir(cwd_), 0);
  }
  // Loads the records as the dump source; returns QueryProcessStatus's code.
  APIRET LoadBytes(const std::string& bytes) {
    EXPECT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), bytes));
    return QueryProcessStatus(&status_, 0);
  }
  void Load(const std::vector<ProcessDetails>& records) {
    testrun::CapturedOutput captured;
    const APIRET rc = LoadBytes(dumpfixture::Bytes(records));
    EXPECT_EQ(captured.Out(),
              "\n- Read dumped data of " + std::to_string(records.size()) + " processes\n");
    ASSERT_EQ(rc, NO_ERROR);
    ASSERT_EQ(status_, reinterpret_cast<void*>(kDumpHandle));
  }
  std::vector<ULONG> Children(ULONG parent) {
    ULONG count = 0;
    EXPECT_EQ(EnumChildProcesses(status_, parent, nullptr, &count), NO_ERROR);
    std::vector<ULONG> pids(count + 1, 0xAAAAAAAA);
    EXPECT_EQ(EnumChildProcesses(status_, parent, pids.data(), &count), NO_ERROR);
    EXPECT_EQ(pids.back(), 0xAAAAAAAAu) << "written past the capacity";
    pids.resize(count);
    return pids;
  }

  dumpfixture::TempDir dir_;
  char cwd_[4096];
  void* status_ = nullptr;
};

TEST_F(DumpSourceTest, DetailsComeFromTheFirstRecordOfAPidAndAreRelinked) {
  Load({Record(7, 0, "/first/one", "one"), Record(7, 0, "/second/two", "two"),
        Record(9, 7, "", "(kernel)")});
  ProcessDetails d;
  // The fill pattern makes a field that the call leaves unset differ from the expected values.
  std::memset(&d, 0x55, sizeof(d));
  ASSERT_EQ(GetProcessDetails(status_, 7, &d, nullptr), NO_ERROR);
  EXPECT_STREQ(d.fullName, "/first/one");
  EXPECT_STREQ(ExeNameOf(&d), "one");
  // exeName is an offset into fullName, not a pointer: "/first/" is 7 characters long, so "one"
  // starts at index 7.
  EXPECT_EQ(d.exeName, 7u);
  ASSERT_EQ(GetProcessDetails(status_, 9, &d, nullptr), NO_ERROR);
  EXPECT_STREQ(ExeNameOf(&d), "");
  EXPECT_STREQ(d.processName, "(kernel)");
}

TEST_F(DumpSourceTest, DetailsOfAnUnknownPidOrWithoutARecordFail) {
  // Two failures are told apart here: a pid without a record, which must leave the caller's memory
  // as it was, and a known pid asked for without a place to put the answer.
  Load({Record(7, 0, "/a")});
  ProcessDetails d;
  std::memset(&d, 0x55, sizeof(d));
  EXPECT_EQ(GetProcessDetails(status_, 8, &d, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(d.pid, 0x55555555u) << "record touched";
  EXPECT_EQ(GetProcessDetails(status_, 7, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(DumpSourceTest, ChildrenAreListedInFileOrder) {
  // The pids are deliberately out of numeric order, so a source that sorted them would fail. A
  // parent needs no record of its own: pid 0 has none, yet its children are found. A pid without
  // children gives an empty list and no error.
  Load({Record(5, 1, "/e"), Record(1, 0, "/a"), Record(3, 1, "/c"), Record(0xFFFFFFFF, 1, "/f"),
        Record(2, 0, "/b"), Record(4, 3, "/d")});
  EXPECT_EQ(Children(kAllProcesses), (std::vector<ULONG>{5, 1, 3, 0xFFFFFFFF, 2, 4}));
  EXPECT_EQ(Children(0), (std::vector<ULONG>{1, 2}));
  EXPECT_EQ(Children(1), (std::vector<ULONG>{5, 3, 0xFFFFFFFF}));
  EXPECT_EQ(Children(3), (std::vector<ULONG>{4}));
  EXPECT_EQ(Children(4), std::vector<ULONG>{});
  EXPECT_EQ(Children(77), std::vector<ULONG>{});
}

TEST_F(DumpSourceTest, AShortListGets111AndTheCountOfAllMatches) {
  Load({Record(1, 0, "/a"), Record(2, 0, "/b"), Record(3, 0, "/c")});
  ULONG pids[3] = {9, 9, 9};
  // The count goes in as the capacity and comes out as the number of matches, also on overflow, so
  // the caller learns the size for a second try. It therefore has to be set again before each
  // call.
  ULONG count = 0;
  EXPECT_EQ(EnumChildProcesses(status_, 0, pids, &count), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pids[0], 9u) << "nothing is stored with capacity 0";
  // With room for two of three, the first two are stored and the third element keeps its 9.
  count = 2;
  EXPECT_EQ(EnumChildProcesses(status_, kAllProcesses, pids, &count), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pids[0], 1u);
  EXPECT_EQ(pids[1], 2u);
  EXPECT_EQ(pids[2], 9u);
  count = 3;
  EXPECT_EQ(EnumChildProcesses(status_, 0, pids, &count), NO_ERROR);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pids[2], 3u);
}

TEST_F(DumpSourceTest, CountingWithoutAListIgnoresTheCountGiven) {
  Load({Record(1, 0, "/a"), Record(2, 0, "/b")});
  // Without a list the count is output only. A count of 0 is no overflow here, unlike in the call
  // with a list, but a null count leaves nowhere to answer and is refused.
  ULONG count = 0xFFFFFFFF;
  EXPECT_EQ(EnumChildProcesses(status_, 0, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 2u);
  count = 0;
  EXPECT_EQ(EnumChildProcesses(status_, 0, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(EnumChildProcesses(status_, 0, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(DumpSourceTest, TextsWithoutTheirNulEndAtTheFieldsLastByte) {
  ProcessDetails r = Record(4, 0, "");
  // Both fields are filled to the last byte, as a damaged dump may hold them. Loading has to end
  // each text inside its own field, or strlen would run on into what follows.
  std::memset(r.fullName, 'A', sizeof(r.fullName));
  std::memset(r.processName, 'p', sizeof(r.processName));
  r.fullName[10] = '/';
  Load({r});
  ProcessDetails d;
  ASSERT_EQ(GetProcessDetails(status_, 4, &d, nullptr), NO_ERROR);
  EXPECT_EQ(std::strlen(d.fullName), kProcessNameSize - 1);
  EXPECT_EQ(std::strlen(d.processName), kProcessNameSize - 1);
  // The slash at index 10 puts the file name at 11. The full name is cut to kProcessNameSize - 1
  // characters, which leaves kProcessNameSize - 12 for the file name.
  EXPECT_EQ(d.exeName, 11u);
  EXPECT_EQ(std::strlen(ExeNameOf(&d)), kProcessNameSize - 12);
}

// Ids chosen against a multiplicative hash (multiples of the inverse of the
// Fibonacci multiplier, multiples of a power of two) or at the edge of the
// id range answer as any others: the first record of a pid, the children in
// file order, also for a pid met again at the end of the file.
TEST_F(DumpSourceTest, ALargeDumpAnswersAsAPlainWalkWhateverItsIds) {
  // Each family must give different ids for all numbers from 0 to n + 1, because the expected
  // child counts rest on that. The shift by 15 keeps this: 20001 << 15 is still below 2^32.
  const struct {
    const char* name;
    ULONG (*id)(ULONG);
  } families[] = {
      {"spread", [](ULONG i) { return i * 7919u; }},
      {"inverse multiplier", [](ULONG i) { return i * 0x0E8B2F51u; }},
      {"power of two", [](ULONG i) { return i << 15; }},
      {"below all-ones", [](ULONG i) { return 0xFFFFFFFEu - i; }},
  };
  const ULONG n = 20000;
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    std::vector<ProcessDetails> records;
    // Number i is a child of i / 3, so 7 gets 21, 22 and 23, while 0 gets only 1 and 2 and has no
    // record itself.
    for (ULONG i = 1; i <= n; ++i) records.push_back(Record(f.id(i), f.id(i / 3), "/x"));
    // Adds second records for 1, 1001 and so on up to 19001, now under 7. Details must still come
    // from the first record, while the child list of 7 has to include the repeats.
    for (ULONG i = 1; i <= n; i += 1000) records.push_back(Record(f.id(i), f.id(7), "/again"));
    FreeProcessStatus(status_);
    Load(records);
    // Covers a parent without a record, the parent of the repeated pids, the last number, and n +
    // 1, which occurs neither as pid nor as parent.
    std::vector<ULONG> samples = {0, 7, n, n + 1};
    for (ULONG i = 1; i <= n; i += 500) samples.push_back(i);  // every other one met twice
    for (ULONG i : samples) {
      std::vector<ULONG> kids;
      const ProcessDetails* first = nullptr;
      for (const ProcessDetails& r : records) {
        if (r.parentPid == f.id(i)) kids.push_back(r.pid);
        if (first == nullptr && r.pid == f.id(i)) first = &r;
      }
      EXPECT_EQ(Children(f.id(i)), kids) << i;
      ProcessDetails d;
      const APIRET rc = GetProcessDetails(status_, f.id(i), &d, nullptr);
      EXPECT_EQ(rc, first != nullptr ? NO_ERROR : ERROR_FILE_NOT_FOUND) << i;
      if (first != nullptr && rc == NO_ERROR) {
        EXPECT_EQ(d.parentPid, first->parentPid) << i;
      }
    }
    // Three regular children and one repeat per started thousand: 3 + 20999 / 1000 = 23.
    EXPECT_EQ(Children(f.id(7)).size(), 3u + (n + 999) / 1000);
  }
}

// The source follows the builder's walk that it worked out at the load, so
// that the builder's next question is answered without a search. Whatever
// the order of the questions (the builder's walk, lists asked for and
// left, a pid under two parents, questions off the walk), each answer is a
// plain walk's.
TEST_F(DumpSourceTest, AnswersDoNotDependOnTheOrderOfTheQuestions) {
  constexpr ULONG kDepth = 100;  // more levels than the walk starts with
  std::vector<ProcessDetails> records;
  for (ULONG i = 1; i <= kDepth; ++i) {
    records.push_back(Record(i, i - 1, "/chain"));
    records.push_back(Record(1000 + i, i - 1, "/side"));
  }
  records.push_back(Record(1005, 50, "/again"));  // 1005 under 4 and under 50
  records.push_back(Record(2000, 1005, "/below"));
  Load(records);
  const auto first = [&](ULONG pid) -> const ProcessDetails* {
    for (const ProcessDetails& r : records) {
      if (r.pid == pid) return &r;
    }
    return nullptr;
  };
  const auto kids = [&](ULONG parent) {
    std::vector<ULONG> pids;
    for (const ProcessDetails& r : records) {
      if (r.parentPid == parent) pids.push_back(r.pid);
    }
    return pids;
  };
  const auto expectDetails = [&](ULONG pid) {
    ProcessDetails d;
    ASSERT_EQ(GetProcessDetails(status_, pid, &d, nullptr), NO_ERROR) << pid;
    EXPECT_EQ(d.parentPid, first(pid)->parentPid) << pid;
    EXPECT_STREQ(d.fullName, first(pid)->fullName) << pid;
    EXPECT_EQ(d.exeName, 1u) << pid;
  };

  // The builder's walk: a list, then each child, with its own list between.
  std::vector<std::vector<ULONG>> path = {Children(0)};
  std::vector<size_t> next = {0};
  size_t visited = 0;
  while (!path.empty()) {
    if (next.back() == path.back().size()) {
      path.pop_back();
      next.pop_back();
      continue;
    }
    const ULONG pid = path.back()[next.back()++];
    expectDetails(pid);
    ++visited;
    std::vector<ULONG> below = Children(pid);
    EXPECT_EQ(below, kids(pid)) << pid;
    if (path.size() < 2 * kDepth && !below.empty()) {
      path.push_back(below);
      next.push_back(0);
    }
  }
  EXPECT_GT(visited, records.size());  // 1005 and 2000 twice

  // Lists asked for and left, children asked for out of their order.
  const std::vector<ULONG> ofThree = Children(3);
  const std::vector<ULONG> ofFifty = Children(50);
  ASSERT_EQ(ofFifty, (std::vector<ULONG>{51, 1051, 1005}));
  expectDetails(ofThree[1]);
  expectDetails(ofFifty[2]);
  expectDetails(ofThree[0]);
  expectDetails(ofFifty[0]);
  EXPECT_EQ(Children(1005), std::vector<ULONG>{2000});
  expectDetails(1005);
  EXPECT_EQ(Children(ofThree[0]), kids(ofThree[0]));
  ProcessDetails d;
  EXPECT_EQ(GetProcessDetails(status_, 3000, &d, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Children(3000), std::vector<ULONG>{});
}

TEST_F(DumpSourceTest, LoadErrorsNameTheFileAndLeaveTheHandle) {
  const struct {
    bool present;
    size_t size;
    APIRET rc;
    const char* printed;
  } cases[] = {
      {false, 0, 2, "\nerror: dump file veltraks.dmp not found or empty.\n"},
      {true, 0, 2, "\nerror: dump file veltraks.dmp not found or empty.\n"},
      {true, 551, 13, "\nerror: invalid filesize of dump file veltraks.dmp, should be 0, is 551\n"},
      {true, 1000, 13,
       "\nerror: invalid filesize of dump file veltraks.dmp, should be 552, is 1000\n"},
      {true, 553, 13, "\nerror: invalid filesize of dump file veltraks.dmp, should be 552, is 553\n"},
  };
  for (const auto& c : cases) {
    unlink(kDumpFileName);
    if (c.present) {
      ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), std::string(c.size, '\1')));
    }
    testrun::CapturedOutput captured;
    const APIRET rc = QueryProcessStatus(&status_, 0);
    EXPECT_EQ(captured.Out(), c.printed);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(status_, nullptr);
  }
  EXPECT_EQ(QueryProcessStatus(nullptr, 0), ERROR_INVALID_PARAMETER);
}

// The sizes the dump file is cut to, one at each mapping of it, while
// they last.
std::vector<ULONG> gCuts;

void CutAtMapping(Os2ViewStep step, ULONG) {
  if (step != Os2ViewStep::kMapped || gCuts.empty()) return;
  ASSERT_EQ(truncate(kDumpFileName, off_t(gCuts.front())), 0);
  gCuts.erase(gCuts.begin());
}

struct CutCase {
  ULONG records;
  std::vector<ULONG> cuts;
  std::string printed;
  APIRET rc;
};
const std::string kCannotRead = "\nerror: cannot read dump file veltraks.dmp, rc=13\n";

// A dump cut short right after it was mapped, before it is indexed: the
// load starts again from the size, as for a dump that another run replaced
// meanwhile, and a dump that keeps shrinking ends in 13.
class DumpCutTest : public DumpSourceTest {
 protected:
  void Expect(const std::vector<CutCase>& cases) {
    for (const CutCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.records << " records, " << c.cuts.size() << " cuts");
      std::vector<ProcessDetails> records;
      for (ULONG i = 1; i <= c.records; ++i) records.push_back(Record(i, i - 1, "/x"));
      gCuts = c.cuts;
      Os2TestOnViewSteps(CutAtMapping);
      testrun::CapturedOutput captured;
      const APIRET rc = LoadBytes(dumpfixture::Bytes(records));
      Os2TestOnViewSteps(nullptr);
      EXPECT_EQ(captured.Out(), c.printed);
      EXPECT_EQ(rc, c.rc);
      EXPECT_TRUE(gCuts.empty()) << "a mapping fewer than planned";
      if (rc == NO_ERROR) {
        ProcessDetails d;
        EXPECT_EQ(CopyDumpRecord(0, &d), NO_ERROR);
        EXPECT_EQ(d.pid, 1u);
        EXPECT_EQ(DumpRecordCount(), c.cuts.back() / 552);
      } else {
        EXPECT_EQ(status_, nullptr);
        EXPECT_EQ(DumpRecordCount(), 0u) << "nothing is loaded";
      }
      FreeProcessStatus(status_);
      status_ = nullptr;
    }
  }
};

// A cut that leaves the file's pages: past the new end the mapping reads
// zeroes without a fault, and the file's size tells.
TEST_F(DumpCutTest, WithinItsPagesIsLoadedAgainOrAnswersWhatItHasBecome) {
  Expect({{3, {2 * 552}, "\n- Read dumped data of 2 processes\n", NO_ERROR},
          {3,
           {1000},
           "\nerror: invalid filesize of dump file veltraks.dmp, should be 552, is 1000\n",
           ERROR_INVALID_DATA},
          {3, {2 * 552, 552, 100}, kCannotRead, ERROR_INVALID_DATA}});
}

// A cut that takes pages away: they fault when they are read, and the
// layer catches the fault.
TEST_F(DumpCutTest, ToFewerPagesIsLoadedAgainOrAnswersWhatItHasBecome) {
  Expect({{20, {552}, "\n- Read dumped data of 1 processes\n", NO_ERROR},
          {20, {0}, "\nerror: dump file veltraks.dmp not found or empty.\n", ERROR_FILE_NOT_FOUND},
          {3, {0}, "\nerror: dump file veltraks.dmp not found or empty.\n", ERROR_FILE_NOT_FOUND},
          {20, {10 * 552, 5 * 552, 552}, kCannotRead, ERROR_INVALID_DATA},
          {3, {2 * 552, 552, 0}, kCannotRead, ERROR_INVALID_DATA}});
}

TEST_F(DumpSourceTest, AMappingThatFailsIsAReadThatFails) {
  Os2TestFailNextMap(ERROR_NOT_ENOUGH_MEMORY);
  testrun::CapturedOutput captured;
  const APIRET rc = LoadBytes(dumpfixture::Bytes({Record(1, 0, "/a")}));
  EXPECT_EQ(captured.Out(), "\nerror: cannot read dump file veltraks.dmp, rc=8\n");
  EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(status_, nullptr);
}

TEST_F(DumpSourceTest, AFailedAllocationWhileLoadingGives8AndLeavesTheHandle) {
  const std::string bytes = dumpfixture::Bytes({Record(1, 0, "/a"), Record(2, 1, "/b")});
  bool failed = false;
  for (unsigned long n = 1; n <= 6; ++n) {
    testrun::CapturedOutput captured;
    Os2TestFailAllocation(n);
    const APIRET rc = LoadBytes(bytes);
    Os2TestFailAllocation(0);
    captured.End();
    if (rc == NO_ERROR) {
      EXPECT_EQ(status_, reinterpret_cast<void*>(kDumpHandle));
      FreeProcessStatus(status_);
      status_ = nullptr;
      continue;
    }
    failed = true;
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY) << n;
    EXPECT_EQ(status_, nullptr);
  }
  EXPECT_TRUE(failed);
}

// The walk worked out from the index is the builder's: the same pids in
// the same order, with loops in the parent links, duplicate pids, the
// all-ones id, a record for pid 0, a path deeper than the levels the plan
// starts with, and duplicates that lead the walk to more processes than
// there are records (it stops at the record count, as the builder's
// entries do).
TEST(DumpWalk, IsTheBuildersVisitingOrder) {
  std::vector<ProcessDetails> deep;
  for (ULONG i = 1; i <= 200; ++i) deep.push_back(Record(i, i - 1, "/d"));
  const struct {
    const char* name;
    std::vector<ProcessDetails> records;
  } cases[] = {
      {"a plain tree",
       {Record(5, 1, "/e"), Record(1, 0, "/a"), Record(3, 1, "/c"), Record(2, 0, "/b"),
        Record(4, 3, "/d"), Record(6, 9, "/orphan")}},
      {"loops and duplicates",
       {Record(1, 0, "/a"), Record(2, 1, "/b"), Record(1, 2, "/a again"), Record(3, 3, "/self"),
        Record(3, 1, "/c"), Record(2, 3, "/b again")}},
      {"the all-ones id and pid 0",
       {Record(0xFFFFFFFF, 0, "/all"), Record(7, 0xFFFFFFFF, "/under"), Record(0, 0, "/zero"),
        Record(8, 0, "/h")}},
      {"deeper than the first levels", deep},
      {"more visits than records",
       {Record(1, 0, "/a"), Record(1, 0, "/a"), Record(1, 0, "/a"), Record(2, 1, "/b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ULONG n = ULONG(c.records.size());
    pidindex::Builder builder;
    ASSERT_TRUE(builder.Begin(n));
    for (ULONG i = 0; i < n; ++i) builder.Note(i, c.records[i].pid, c.records[i].parentPid);
    pidindex::PidIndex index = {};
    ASSERT_TRUE(builder.Finish(&index));
    WalkStep* walk = nullptr;
    ULONG steps = 0;
    ASSERT_TRUE(PlanDumpWalk(index, n, &walk, &steps));
    std::vector<ULONG> planned;
    for (ULONG i = 0; i < steps; ++i) {
      planned.push_back(index.children[walk[i].child].pid);
      EXPECT_EQ(index.children[walk[i].child].record,
                pidindex::FirstRecordOf(index, planned.back()))
          << i;
    }
    treemodel::Source source = {{}, NO_ERROR};
    for (const ProcessDetails& r : c.records)
      source.processes.push_back({r.pid, r.parentPid, r, NO_ERROR});
    std::vector<ULONG> built;
    for (const treemodel::Entry& e : treemodel::Build(source, n, "").entries)
      built.push_back(e.details->pid);
    EXPECT_EQ(planned, built);
    MemFree(walk);
    pidindex::ReleasePidIndex(&index);
  }
}

// DUMP replaces an old file, leaves out a process whose details cannot be
// queried (process 0 here), counts what it wrote and ends the process with 0.
TEST(DumpMode, WritesEveryQueryableProcessAndEndsWith0) {
  dumpfixture::TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("VELTRAKS_PSTAT", "Dump", 1);
  const Os2TestProcess processes[] = {
      {1, 0, 4, 0, 1, 1, nullptr, 0, "/sbin/init"},
      {0, 0, 4, 0, 0, 0, nullptr, 0, nullptr},
      {0x20, 1, 2, 0, 1, 0x20, nullptr, 0, "/usr/bin/bash"},
  };
  Os2TestSetProcesses(processes, 3);
  ASSERT_TRUE(dumpfixture::WriteFile(dir.File(kDumpFileName), std::string(3 * 552, 'x')));
  EXPECT_EXIT(
      {
        if (std::freopen("out.txt", "w", stdout) == nullptr) std::exit(98);
        void* status = nullptr;
        (void)QueryProcessStatus(&status, 16);  // a DUMP ends the process here
        std::exit(99);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(testfiles::ReadFile(dir.File("out.txt")),
            "\nError quering process details for pid 0\n- Dumped data of 2 processes\n");
  const std::string bytes = testfiles::ReadFile(dir.File(kDumpFileName));
  ASSERT_EQ(bytes.size(), 2 * sizeof(ProcessDetails));
  const std::vector<ProcessDetails> r = dumpfixture::Records(bytes);
  EXPECT_EQ(r[0].pid, 1u);
  EXPECT_EQ(r[0].parentPid, 0u);
  EXPECT_STREQ(r[0].fullName, "/sbin/init");
  EXPECT_EQ(r[1].pid, 0x20u);
  EXPECT_EQ(r[1].parentPid, 1u);
  EXPECT_EQ(r[1].sessionType, 2u);
  EXPECT_STREQ(r[1].fullName, "/usr/bin/bash");
  Os2TestSetProcesses(nullptr, 0);
}

}  // namespace
