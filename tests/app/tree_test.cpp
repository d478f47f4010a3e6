// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "app.h"
#include "captured_output.h"
#include "child_run.h"
#include "console.h"
#include "denlo/proc.h"
#include "driver_texts.h"
#include "dump_fixture.h"
#include "os2test.h"
#include "printable_rule.h"
#include "procsrc.h"
#include "test_processes.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::procsrc;
using namespace denlo::app;

using dumpfixture::Record;

using drivertexts::kHeader;

namespace {

// "pid@depth" of a filled entry, then "s" when selected and "m" when matched.
std::string Describe(const TreeEntry& e) {
  if (e.details.pid == 0 && e.depth == 0 && e.selected == 0 && e.parent == nullptr) return "-";
  std::string s = std::to_string(e.details.pid) + "@" + std::to_string(e.depth);
  if (e.selected) s += "s";
  if (e.matched) s += "m";
  return s;
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    setenv("VELTRAKS_PSTAT", "READ", 1);
  }
  void TearDown() override {
    FreeProcessStatus(status_);
    EXPECT_EQ(chdir(cwd_), 0);
  }
  void Load(const std::vector<ProcessDetails>& records) {
    ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), dumpfixture::Bytes(records)));
    testrun::CapturedOutput captured;
    const APIRET rc = QueryProcessStatus(&status_, sizeof(TreeEntry));
    captured.End();
    ASSERT_EQ(rc, NO_ERROR);
    count_ = records.size();
  }
  // Builds into an array of `room` entries (the record count by default)
  // followed by guard entries that must stay untouched.
  APIRET Build(const char* filter, size_t room = 0) {
    if (room == 0) room = count_;
    entries_.assign(room + kGuard, TreeEntry());
    std::memset(entries_.data(), 0, entries_.size() * sizeof(TreeEntry));
    for (size_t i = room; i < entries_.size(); ++i) entries_[i].depth = kGuardDepth;
    TreeEntry* cursor = entries_.data();
    testrun::CapturedOutput captured;
    const APIRET rc = BuildProcessTree(status_, &cursor, ULONG(room), nullptr, 0, 0, filter);
    printed_ = captured.Out();
    filled_ = size_t(cursor - entries_.data());
    for (size_t i = room; i < entries_.size(); ++i) EXPECT_EQ(entries_[i].depth, kGuardDepth);
    entries_.resize(room);
    return rc;
  }
  std::vector<std::string> Described() const {
    std::vector<std::string> out;
    for (const TreeEntry& e : entries_) out.push_back(Describe(e));
    return out;
  }

  static constexpr size_t kGuard = 4;
  static constexpr ULONG kGuardDepth = 0xC0FFEE;
  dumpfixture::TempDir dir_;
  char cwd_[4096];
  void* status_ = nullptr;
  size_t count_ = 0;
  std::vector<TreeEntry> entries_;
  size_t filled_ = 0;
  std::string printed_;
};

using V = std::vector<std::string>;

// A (child of 0), B (child of A), C (child of B) and D (child of 0).
const std::vector<ProcessDetails> kAbcd = {
    Record(10, 0, "/opt/a"), Record(11, 10, "/opt/bee"), Record(12, 11, "/opt/c"),
    Record(13, 0, "/opt/d")};

TEST_F(TreeTest, AFilterSelectsTheMatchItsAncestorsAndItsDescendants) {
  Load(kAbcd);
  EXPECT_EQ(Build("BEE"), NO_ERROR);
  EXPECT_EQ(Described(), (V{"10@0s", "11@1sm", "12@2sm", "13@0"}));
  EXPECT_EQ(entries_[0].parent, nullptr);
  EXPECT_EQ(entries_[1].parent, &entries_[0]);
  EXPECT_EQ(entries_[2].parent, &entries_[1]);
  EXPECT_EQ(entries_[3].parent, nullptr);
  EXPECT_STREQ(ExeNameOf(&entries_[1].details), "bee");
  EXPECT_EQ(filled_, 4u);
  EXPECT_EQ(Build("D"), NO_ERROR) << "a filter of one character";
  EXPECT_EQ(Described(), (V{"10@0", "11@1", "12@2", "13@0sm"}));
}

TEST_F(TreeTest, WithoutAFilterEveryVisitedProcessIsSelectedAndMatched) {
  std::vector<ProcessDetails> records = kAbcd;
  records.push_back(Record(14, 0, "", "(kernel)"));  // no path to hold a filter
  Load(records);
  for (const char* filter : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(Build(filter), NO_ERROR);
    EXPECT_EQ(Described(), (V{"10@0sm", "11@1sm", "12@2sm", "13@0sm", "14@0sm"}));
  }
}

TEST_F(TreeTest, TwoMatchingSiblingsSelectBothSubtreesAndTheirCommonAncestor) {
  Load({Record(1, 0, "/r"), Record(2, 1, "/x/tool"), Record(3, 1, "/y"), Record(4, 1, "/z/tool"),
        Record(5, 4, "/w"), Record(6, 0, "/q"), Record(7, 3, "/v")});
  EXPECT_EQ(Build("TOOL"), NO_ERROR);
  EXPECT_EQ(Described(), (V{"1@0s", "2@1sm", "3@1", "7@2", "4@1sm", "5@2sm", "6@0"}));
}

TEST_F(TreeTest, ADeepMatchSelectsAncestorsFilledLongBefore) {
  Load({Record(1, 0, "/a"), Record(2, 1, "/b"), Record(3, 2, "/c"), Record(4, 1, "/d"),
        Record(5, 4, "/e"), Record(6, 5, "/deep/hit")});
  EXPECT_EQ(Build("HIT"), NO_ERROR);
  EXPECT_EQ(Described(), (V{"1@0s", "2@1", "3@2", "4@1s", "5@2s", "6@3sm"}));
}

TEST_F(TreeTest, AFilterMatchingNothingFillsEverythingAndSelectsNothing) {
  Load(kAbcd);
  EXPECT_EQ(Build("NOWHERE"), NO_ERROR);
  EXPECT_EQ(Described(), (V{"10@0", "11@1", "12@2", "13@0"}));
  EXPECT_EQ(filled_, 4u);
}

TEST_F(TreeTest, TheSearchFoldsAsciiLettersOnly) {
  Load({Record(1, 0, "/usr/Bin/bash"), Record(2, 0, "/opt/\xe4rger"), Record(3, 0, "/opt/\xc4RGER"),
        Record(4, 0, "", "bash"), Record(5, 0, "/usr/bin/zsh")});
  EXPECT_EQ(Build("BIN/BASH"), NO_ERROR);
  EXPECT_EQ(Described(), (V{"1@0sm", "2@0", "3@0", "4@0", "5@0"}));
  EXPECT_EQ(Build("\xc4RGER"), NO_ERROR);
  EXPECT_EQ(Described(), (V{"1@0", "2@0", "3@0sm", "4@0", "5@0"}));
  EXPECT_EQ(Build("ZSH"), NO_ERROR) << "both ends of the alphabet";
  EXPECT_EQ(Described(), (V{"1@0", "2@0", "3@0", "4@0", "5@0sm"}));
}

TEST_F(TreeTest, ProcessesNotReachableFromZeroLeaveTheirEntriesZero) {
  Load({Record(1, 0, "/a"), Record(2, 99, "/orphan"), Record(3, 2, "/child"), Record(4, 1, "/b")});
  EXPECT_EQ(Build(nullptr), NO_ERROR);
  EXPECT_EQ(Described(), (V{"1@0sm", "4@1sm", "-", "-"}));
  EXPECT_EQ(filled_, 2u);
}

TEST_F(TreeTest, MissingCursorOrRoomGives87AndFillsNothing) {
  Load(kAbcd);
  TreeEntry entry;
  std::memset(&entry, 0, sizeof(entry));
  TreeEntry* cursor = &entry;
  TreeEntry* none = nullptr;
  EXPECT_EQ(BuildProcessTree(status_, nullptr, 4, nullptr, 0, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(BuildProcessTree(status_, &none, 4, nullptr, 0, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(BuildProcessTree(status_, &cursor, 0, nullptr, 0, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cursor, &entry);
  EXPECT_EQ(entry.details.pid, 0u);
}

TEST_F(TreeTest, TooLittleRoomStopsAtTheEndOfTheArrayWith111) {
  Load(kAbcd);
  EXPECT_EQ(Build(nullptr, 2), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(Described(), (V{"10@0sm", "11@1sm"}));
  EXPECT_EQ(filled_, 2u);
  EXPECT_EQ(Build(nullptr, 1), ERROR_BUFFER_OVERFLOW) << "A's level gets no room; D does not fit";
  EXPECT_EQ(Described(), (V{"10@0sm"}));
}

// Whichever level's list fails, the walk stops there with 8: nothing after
// the failure is filled, so no shorter tree can pass for the whole one.
TEST_F(TreeTest, AChildListThatCannotBeAllocatedStopsTheWalkWith8) {
  Load(kAbcd);
  const struct {
    unsigned long failing;  // the n-th allocation of the walk
    V filled;
  } cases[] = {
      {1, {"-", "-", "-", "-"}},            // the list of process 0
      {2, {"10@0sm", "-", "-", "-"}},       // A's
      {3, {"10@0sm", "11@1sm", "-", "-"}},  // B's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Os2TestFailAllocation(c.failing);
    EXPECT_EQ(Build(nullptr), ERROR_NOT_ENOUGH_MEMORY);
    Os2TestFailAllocation(0);
    EXPECT_EQ(Described(), c.filled);
  }
}

TEST_F(TreeTest, DuplicateIdsAndAnIdZeroNeverOverrunTheArray) {
  Load({Record(1, 0, "/a"), Record(1, 0, "/a2"), Record(2, 1, "/b"), Record(0, 0, "/zero")});
  EXPECT_EQ(Build(nullptr), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(Described(), (V{"1@0sm", "2@1sm", "1@0sm", "2@1sm"}));
}

TEST_F(TreeTest, ARecordForProcessZeroIsListedButNotVisitedAgain) {
  Load({Record(0, 0, "/zero"), Record(1, 0, "/a"), Record(2, 1, "/b")});
  EXPECT_EQ(Build(nullptr), NO_ERROR);
  EXPECT_EQ(Described(), (V{"0@0sm", "1@0sm", "2@1sm"}));
}

// Every source reads the all-ones id as "every process": a process with
// that id has no children, and nothing is listed twice.
TEST_F(TreeTest, AProcessWhoseIdIsAllOnesHasNoChildren) {
  Load({Record(1, 0, "/a"), Record(kAllProcesses, 1, "/all"), Record(2, kAllProcesses, "/b"),
        Record(3, 0, "/c")});
  EXPECT_EQ(Build(nullptr), NO_ERROR);
  EXPECT_EQ(Described(), (V{"1@0sm", "4294967295@1sm", "3@0sm", "-"}));
  EXPECT_EQ(filled_, 3u);
  TreeEntry* cursor = entries_.data();
  EXPECT_EQ(BuildProcessTree(status_, &cursor, 4, nullptr, kAllProcesses, 0, nullptr), NO_ERROR);
  EXPECT_EQ(cursor, entries_.data()) << "the children of all-ones were asked for";
}

TEST_F(TreeTest, ParentLoopsEndWhereThePathWouldRepeat) {
  // 3 is its own parent; 4 and 5 name each other; 6 sits under the loop of 1.
  Load({Record(1, 0, "/a"), Record(3, 3, "/self"), Record(3, 1, "/self2"), Record(4, 5, "/l4"),
        Record(5, 4, "/l5"), Record(5, 1, "/l5b"), Record(1, 6, "/again"), Record(6, 1, "/six")});
  EXPECT_EQ(Build("L5"), NO_ERROR);
  // Children of 3 hold 3 itself: listed once more, not descended; 5 under 4
  // and 1 under 6 likewise.
  EXPECT_EQ(Described(), (V{"1@0s", "3@1", "3@2", "5@1sm", "4@2sm", "5@3sm", "6@1", "1@2"}));
  EXPECT_EQ(filled_, 8u);
}

// Families of ids that share their bits in different ways, for the path set.
const struct IdFamily {
  const char* name;
  ULONG (*id)(ULONG);
} kIdFamilies[] = {
    {"rising", [](ULONG i) { return i; }},
    {"spread over the high bits", [](ULONG i) { return i * 0x9E3779B1u; }},
    {"multiples of a power of two", [](ULONG i) { return i << 19; }},
    {"below all-ones", [](ULONG i) { return 0xFFFFFFFEu - i; }},
};

// A chain deeper than the levels kept without the heap, with loops back to
// its top and to its middle at the bottom: the path set must find both,
// whatever bits the ids share.
TEST_F(TreeTest, ALongChainIsWalkedWithoutRecursionAndItsLoopsAreCut) {
  const ULONG depth = 5000;
  for (const auto& f : kIdFamilies) {
    SCOPED_TRACE(f.name);
    std::vector<ProcessDetails> records;
    for (ULONG i = 1; i <= depth; ++i) {
      records.push_back(Record(f.id(i), i == 1 ? 0 : f.id(i - 1), i == depth ? "/hit" : "/x"));
    }
    records.push_back(Record(f.id(1), f.id(depth), "/x"));  // the top again, under the last
    records.push_back(Record(f.id(depth / 2), f.id(depth), "/x"));
    // Unreachable records leave room below the loops, so only the path stops them.
    for (ULONG i = 0; i < 8; ++i) records.push_back(Record(f.id(depth + 1), f.id(depth + 2), "/u"));
    FreeProcessStatus(status_);
    Load(records);
    EXPECT_EQ(Build("HIT"), NO_ERROR);
    ASSERT_EQ(filled_, depth + 2);
    for (ULONG i = 0; i < depth; ++i) {
      ASSERT_EQ(entries_[i].details.pid, f.id(i + 1));
      ASSERT_EQ(entries_[i].depth, i);
      ASSERT_EQ(entries_[i].selected, 1u) << i;
    }
    const std::string atBottom = "@" + std::to_string(depth) + "sm";
    EXPECT_EQ(Describe(entries_[depth]), std::to_string(f.id(1)) + atBottom);
    EXPECT_EQ(Describe(entries_[depth + 1]), std::to_string(f.id(depth / 2)) + atBottom);
  }
}

// Below a deep chain the path grows and shrinks many times: a pid that left
// the path is visited again where it is met again, and a loop back into the
// chain is still found.
TEST_F(TreeTest, ThePathSetForgetsWhatLeftThePathAndKeepsWhatIsStillOnIt) {
  std::vector<ProcessDetails> records;
  const ULONG chain = 100, siblings = 50;
  for (ULONG i = 1; i <= chain; ++i) records.push_back(Record(i, i - 1, "/x"));
  for (ULONG i = 0; i < siblings; ++i) records.push_back(Record(1000 + i, chain, "/s"));
  for (ULONG i = 0; i < siblings; ++i) records.push_back(Record(2000, 1000 + i, "/t"));
  records.push_back(Record(2500, 2000, "/u"));
  records.push_back(Record(50, 2500, "/loop"));
  for (ULONG i = 0; i < 100; ++i) records.push_back(Record(90000 + i, 80000, "/pad"));
  Load(records);
  EXPECT_EQ(Build(nullptr), NO_ERROR);
  ASSERT_EQ(filled_, chain + 4 * siblings);
  for (ULONG i = 0; i < siblings; ++i) {
    const TreeEntry* e = &entries_[chain + 4 * i];
    EXPECT_EQ(Describe(e[0]), std::to_string(1000 + i) + "@100sm");
    EXPECT_EQ(Describe(e[1]), "2000@101sm");
    EXPECT_EQ(Describe(e[2]), "2500@102sm");
    EXPECT_EQ(Describe(e[3]), "50@103sm");
  }
}

// Below a chain longer than the levels kept without the heap, a pid is cut
// only while it is on the path: one met again after its level ended (leaves
// below it or not) is entered again, and a loop back to any level, 0 and
// both sides of the edge of the local levels included, is cut.
TEST_F(TreeTest, BelowTheLocalLevelsAPidIsCutExactlyWhileItIsOnThePath) {
  const ULONG chain = 100;  // ids 1 to 100, 1 under 0; their children are at depth 100
  const struct {
    const char* name;
    std::vector<std::pair<ULONG, ULONG>> below;  // (id, parent id) below the chain
    std::vector<std::pair<ULONG, ULONG>> listed;  // (id, depth) after the chain
  } rows[] = {
      {"a parent of leaves met twice",
       {{1001, 100}, {1001, 100}, {1002, 1001}, {1003, 1001}},
       {{1001, 100}, {1002, 101}, {1003, 101}, {1001, 100}, {1002, 101}, {1003, 101}}},
      {"the middle of a subtree met again",
       {{1001, 100}, {1002, 1001}, {1003, 1002}, {1004, 1001}, {1002, 100}},
       {{1001, 100}, {1002, 101}, {1003, 102}, {1004, 101}, {1002, 100}, {1003, 101}}},
      {"loops back to 0, the top, the edge of the local levels, the parent and itself",
       {{0, 100}, {1, 100}, {63, 100}, {64, 100}, {65, 100}, {99, 100}, {100, 100}},
       {{0, 100}, {1, 100}, {63, 100}, {64, 100}, {65, 100}, {99, 100}, {100, 100}}},
      {"loops from deep in a subtree to the chain and to the subtree's top",
       {{1001, 100}, {1002, 1001}, {1003, 1002}, {50, 1003}, {1001, 1003}, {1004, 1002}},
       {{1001, 100}, {1002, 101}, {1003, 102}, {50, 103}, {1001, 103}, {1004, 102}}},
  };
  for (const auto& f : kIdFamilies) {
    const auto id = [&](ULONG i) { return i == 0 ? 0 : f.id(i); };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(f.name) + ", " + row.name);
      std::vector<ProcessDetails> records;
      for (ULONG i = 1; i <= chain; ++i) records.push_back(Record(id(i), id(i - 1), "/x"));
      for (const auto& r : row.below) records.push_back(Record(id(r.first), id(r.second), "/y"));
      // Unreachable records give the room that the repeated visits take.
      for (ULONG i = 1; i <= 8; ++i) records.push_back(Record(id(7000 + i), id(7000), "/u"));
      FreeProcessStatus(status_);
      Load(records);
      EXPECT_EQ(Build(nullptr), NO_ERROR);
      V expected;
      for (ULONG i = 1; i <= chain; ++i) expected.push_back(std::to_string(id(i)) + "@" +
                                                            std::to_string(i - 1) + "sm");
      for (const auto& l : row.listed) {
        expected.push_back(std::to_string(id(l.first)) + "@" + std::to_string(l.second) + "sm");
      }
      expected.resize(records.size(), "-");
      EXPECT_EQ(Described(), expected);
    }
  }
}

// The walk returns from the bottom of a chain through the levels around
// the edge of those it keeps without the heap, to a parent of a second
// child whose subtree holds the ids that just left the path: they are
// visited again, whole, while a loop back to the top of the chain is still
// cut. The path set must forget exactly what left the path.
TEST_F(TreeTest, BackAboveTheLocalLevelsTheIdsThatLeftThePathAreVisitedAgain) {
  const ULONG chain = 80;  // ids 1 to 80, 1 under 0, each at depth id - 1
  constexpr ULONG kSecond = 5000;
  for (const auto& f : kIdFamilies) {
    const auto id = [&](ULONG i) { return i == 0 ? 0 : f.id(i); };
    for (ULONG parent : {60u, 62u, 63u, 64u, 65u, 66u, 70u}) {
      SCOPED_TRACE(std::string(f.name) + ", the second child under " + std::to_string(parent));
      std::vector<ProcessDetails> records;
      for (ULONG i = 1; i <= chain; ++i) records.push_back(Record(id(i), id(i - 1), "/x"));
      records.push_back(Record(id(1), id(chain), "/loop"));
      records.push_back(Record(id(kSecond), id(parent), "/y"));
      records.push_back(Record(id(parent + 1), id(kSecond), "/again"));
      // Unreachable records give the room that the second visit takes.
      for (ULONG i = 1; i <= chain; ++i) records.push_back(Record(id(7000 + i), id(7000), "/u"));
      FreeProcessStatus(status_);
      Load(records);
      EXPECT_EQ(Build(nullptr), NO_ERROR);
      V expected;
      const auto add = [&](ULONG i, ULONG depth) {
        expected.push_back(std::to_string(id(i)) + "@" + std::to_string(depth) + "sm");
      };
      for (ULONG i = 1; i <= chain; ++i) add(i, i - 1);
      add(1, chain);
      add(kSecond, parent);
      for (ULONG i = parent + 1; i <= chain; ++i) add(i, i);
      add(1, chain + 1);
      expected.resize(records.size(), "-");
      EXPECT_EQ(Described(), expected);
    }
  }
}

// The live source: a record for process 0 among the children of 0, listed
// last, makes its details query answer 87; the whole run ends with that code
// after every other line is printed.
TEST(LiveTree, AFailedQueryOfTheLastChildOfZeroIsTheExitCodeOfTheRun) {
  const Os2TestProcess processes[] = {
      {1, 0, 4, 0, 1, 1, nullptr, 0, "/sbin/init"},
      {2, 1, 4, 0, 1, 2, nullptr, 0, "/usr/bin/bash"},
      {0, 0, 4, 0, 0, 0, nullptr, 0, nullptr},
  };
  const testrun::Outcome run = testrun::RunInFork([&] {
    setenv("DENLO_LANGUAGE", "eng", 1);
    unsetenv("VELTRAKS_PSTAT");
    Os2TestSetProcesses(processes, 3);
    char name[] = "denlo";
    char* argv[] = {name, nullptr};
    return DenloMain(1, argv);
  });
  const testrun::Outcome expected = {kHeader +
                                         "Error quering process details for pid 0\n"
                                         "0001 DET  /sbin/init\n"
                                         "0002 DET     /usr/bin/bash\n",
                                     "", int(ERROR_INVALID_PARAMETER)};
  EXPECT_EQ(run, expected) << testrun::Describe(run);
}

// A failed query leaves no entry behind: the free entry it was queried into
// stays zero, and the next child takes it.
TEST(LiveTree, AFailedQueryLeavesTheFreeEntryZero) {
  const Os2TestProcess processes[] = {
      {1, 0, 4, 0, 1, 1, nullptr, 0, "/sbin/init"},
      {2, 1, 4, 0, 1, 2, nullptr, 0, "/usr/bin/bash"},
      {0, 0, 4, 0, 0, 0, nullptr, 0, nullptr},
  };
  unsetenv("VELTRAKS_PSTAT");
  Os2TestSetProcesses(processes, 3);
  void* status = nullptr;
  ASSERT_EQ(QueryProcessStatus(&status, sizeof(TreeEntry)), NO_ERROR);
  ULONG count = 0;
  ASSERT_EQ(EnumChildProcesses(status, kAllProcesses, nullptr, &count), NO_ERROR);
  ASSERT_EQ(count, 3u);
  std::vector<TreeEntry> entries(count);
  std::memset(entries.data(), 0, count * sizeof(TreeEntry));
  TreeEntry* cursor = entries.data();
  testrun::CapturedOutput captured;
  const APIRET rc = BuildProcessTree(status, &cursor, count, nullptr, 0, 0, nullptr);
  EXPECT_EQ(captured.Out(), "Error quering process details for pid 0\n");
  EXPECT_EQ(rc, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cursor - entries.data(), 2);
  EXPECT_EQ(Describe(entries[0]), "1@0sm");
  EXPECT_STREQ(entries[0].details.fullName, "/sbin/init");
  EXPECT_EQ(Describe(entries[1]), "2@1sm");
  EXPECT_STREQ(ExeNameOf(&entries[1].details), "bash");
  const std::vector<char> zero(sizeof(TreeEntry), 0);
  EXPECT_EQ(std::memcmp(&entries[2], zero.data(), sizeof(TreeEntry)), 0)
      << "the failed query left something in the free entry";
  FreeProcessStatus(status);
  Os2TestSetProcesses(nullptr, 0);
}

// The listing line is written without printf and must be exactly what the
// format gives: pids of one to eight hex digits, every session type, depths
// on both sides of the indent that a line holds at once, names that need
// the printable rule.
TEST(ListingLine, IsWhatTheFormatGives) {
  const ULONG pids[] = {0, 0x1, 0x2f, 0x123, 0xbeef, 0x12345, 0xabcdef, 0x1234567, 0xFFFFFFFF};
  const ULONG types[] = {0, 1, 2, 3, 4, 5, 6, 0xFFFFFFFF};
  const ULONG depths[] = {0, 1, 2, 31, 32, 33, 64, 1000};
  const std::string longest(kProcessNameSize - 1, 'n');
  const struct {
    const char* fullName;
    const char* processName;
  } names[] = {{"/usr/bin/bash", "bash"},
               {"", "(kernel)"},
               {"/x/\x1b[2J\xc3\xa4\xe2\x80\xae", ""},
               {longest.c_str(), ""}};
  std::vector<TreeEntry> entries;
  for (ULONG pid : pids) {
    for (ULONG type : types) {
      for (ULONG depth : depths) {
        for (const auto& name : names) {
          TreeEntry e;
          std::memset(&e, 0, sizeof e);
          e.details = Record(pid, 1, name.fullName, name.processName, type);
          e.depth = depth;
          entries.push_back(e);
        }
      }
    }
  }
  testrun::CapturedOutput captured;
  for (const TreeEntry& e : entries) PrintListingLine(&e);
  console::FlushOutput();
  std::istringstream printed(captured.Out());
  for (const TreeEntry& e : entries) {
    const ProcessDetails& d = e.details;
    const std::string name = printable::Shown(d.fullName[0] != '\0' ? d.fullName : d.processName);
    const char* type = SessionTypeName(d.sessionType);
    const int width = int(e.depth * 4);
    std::string expected(size_t(std::snprintf(nullptr, 0, "%04x %-3s %*s%s\n", unsigned(d.pid),
                                              type, width, " ", name.c_str())),
                         '\0');
    std::snprintf(&expected[0], expected.size() + 1, "%04x %-3s %*s%s\n", unsigned(d.pid), type,
                  width, " ", name.c_str());
    std::string line;
    ASSERT_TRUE(std::getline(printed, line));
    EXPECT_EQ(line + "\n", expected) << "pid " << d.pid << ", type " << d.sessionType
                                     << ", depth " << e.depth;
  }
  std::string more;
  EXPECT_FALSE(std::getline(printed, more)) << more;
}

}  // namespace
