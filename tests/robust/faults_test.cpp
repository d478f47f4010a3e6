// SPDX-License-Identifier: MIT
// The whole command with one allocation failing, each allocation of a run
// in turn: every failure ends in its message and code 8, after the lines
// that were built before it, and leaves nothing allocated. The program's
// own allocations fail through its seam (MemAlloc); every allocation of the
// C library as well, those of its runtime and of the C library itself
// among them, through the heap of c_heap.cpp.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app.h"
#include "c_heap.h"
#include "child_run.h"
#include "driver_texts.h"
#include "dump_fixture.h"
#include "os2test.h"
#include "test_processes.h"
#include "procsrc.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::procsrc;
using namespace denlo::app;

using dumpfixture::Record;
using drivertexts::kHeader;
using drivertexts::kNoMemory;
using drivertexts::kNoStatus;
using testrun::Outcome;

namespace {

struct Form {
  std::string name;
  Outcome outcome;
};

// How often a failure took the form of that name (0 when never).
int Times(const std::map<std::string, int>& met, const char* form) {
  const auto found = met.find(form);
  return found != met.end() ? found->second : 0;
}

std::string ReadLine(size_t n) {
  return "\n- Read dumped data of " + std::to_string(n) + " processes\n";
}

// A (child of 0), B (child of A), C (child of B) and D (child of 0).
const std::vector<ProcessDetails> kAbcd = {Record(10, 0, "/opt/a"), Record(11, 10, "/opt/bee"),
                                           Record(12, 11, "/opt/c"), Record(13, 0, "/opt/d")};
const std::string kLineA = "000a DET  /opt/a\n";
const std::string kLineB = "000b DET     /opt/bee\n";
const std::string kLineC = "000c DET         /opt/c\n";
const std::string kLineD = "000d DET  /opt/d\n";

// init (child of 0) and a shell below it, in place of /proc.
const Os2TestProcess kProcesses[] = {
    {1, 0, 4, 0, 1, 1, nullptr, 0, "/sbin/init"},
    {0x20, 1, 2, 0, 1, 0x20, nullptr, 0, "/usr/bin/bash"},
};
const std::string kLineInit = "0001 DET  /sbin/init\n";
const std::string kLineBash = "0020 VIO     /usr/bin/bash\n";

unsigned long gAllocationsBefore = 0;
bool gCountingTheCHeap = false;

// Runs at the end of the fork, also when the command ends the process.
void RecordAllocations() {
  cheap::FailAllocation(0);
  const unsigned long made = (gCountingTheCHeap ? cheap::Allocations() : Os2TestAllocationCount()) -
                             gAllocationsBefore;
  FILE* f = std::fopen("allocations", "w");
  if (f == nullptr) return;
  std::fprintf(f, "%lu", made);
  std::fclose(f);
}

class AllocationFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.made()); }

  // The command in `mode` (nullptr: the live system of kProcesses) with the
  // n-th allocation from its start failing; 0 fails none. The allocations
  // are those of MemAlloc, or with `cHeap` every one of the C library's.
  Outcome Run(const char* mode, unsigned long n, bool cHeap = false) {
    return testrun::RunInFork([&] {
      if (chdir(dir_.path().c_str()) != 0) return 97;
      setenv("DENLO_LANGUAGE", "eng", 1);
      if (mode != nullptr) {
        setenv("VELTRAKS_PSTAT", mode, 1);
      } else {
        unsetenv("VELTRAKS_PSTAT");  // a mode left in the test's environment is not the live run
      }
      Os2TestSetProcesses(kProcesses, sizeof kProcesses / sizeof kProcesses[0]);
      std::atexit(RecordAllocations);
      char name[] = "denlo";
      char* argv[] = {name, nullptr};
      gCountingTheCHeap = cHeap;
      gAllocationsBefore = cHeap ? cheap::Allocations() : Os2TestAllocationCount();
      if (cHeap) {
        cheap::FailAllocation(n);
      } else {
        Os2TestFailAllocation(n);
      }
      const int code = DenloMain(1, argv);
      cheap::FailAllocation(0);
      return code;
    });
  }

  // Fails every allocation of a clean run in turn; each run must end in one
  // of `forms`. Returns how often each form was met.
  std::map<std::string, int> Sweep(const char* mode, const Outcome& clean,
                                   const std::vector<Form>& forms) {
    std::map<std::string, int> met;
    const Outcome first = Run(mode, 0);
    EXPECT_EQ(first, clean) << testrun::Describe(first);
    const unsigned long total = std::strtoul(testfiles::ReadFile(dir_.File("allocations")).c_str(),
                                             nullptr, 10);
    EXPECT_GT(total, 0u);
    for (unsigned long n = 1; n <= total; ++n) {
      const Outcome o = Run(mode, n);
      const Form* form = nullptr;
      for (const Form& f : forms) {
        if (o == f.outcome) form = &f;
      }
      if (form == nullptr) {
        ADD_FAILURE() << "allocation " << n << " of " << total << " failing: "
                      << testrun::Describe(o);
        continue;
      }
      ++met[form->name];
    }
    const Outcome last = Run(mode, total + 1);
    EXPECT_EQ(last, clean) << "no allocation failing: " << testrun::Describe(last);
    return met;
  }

  testfiles::TempDir dir_;
};

TEST_F(AllocationFaults, ReadRunsShowTheFailureOfEachAllocationWithItsMessageAndCode) {
  ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), dumpfixture::Bytes(kAbcd)));
  const std::string listed = ReadLine(4) + kHeader;
  const std::vector<Form> forms = {
      {"dump index", {"\n", kNoStatus, 8}},
      {"entry array", {ReadLine(4), kNoMemory, 8}},
      {"child list of process 0", {listed, kNoMemory, 8}},
      {"child list of A", {listed + kLineA, kNoMemory, 8}},
      {"child list of B", {listed + kLineA + kLineB, kNoMemory, 8}},
  };
  const auto met = Sweep("READ", {listed + kLineA + kLineB + kLineC + kLineD, "", 0}, forms);
  for (const char* form :
       {"entry array", "child list of process 0", "child list of A", "child list of B"}) {
    EXPECT_EQ(Times(met, form), 1) << form;
  }
}

// The dump is mapped, not read into a block of its own; a mapping without
// memory says so as a read without memory did.
TEST_F(AllocationFaults, AReadWhoseDumpCannotBeMappedShowsMessage3WithCode8) {
  ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), dumpfixture::Bytes(kAbcd)));
  Os2TestFailNextMap(ERROR_NOT_ENOUGH_MEMORY);  // planted here, met in the fork
  const Outcome o = Run("READ", 0);
  Os2TestFailNextMap(NO_ERROR);
  EXPECT_EQ(o, (Outcome{"\nerror: cannot read dump file veltraks.dmp, rc=8\n",
                        kNoStatus, 8}))
      << testrun::Describe(o);
}

// A chain deeper than the levels the builder keeps without the heap, so
// that growing the levels and making the path set fail in turn as well as
// every level's list. Wherever the walk fails, the lines above that point
// are listed and the run ends with message 4 and 8; every depth is met.
TEST_F(AllocationFaults, EveryFailureInADeepTreeEndsWithTheLinesBuiltAndCode8) {
  constexpr ULONG kDepth = 150;
  std::vector<ProcessDetails> chain;
  std::vector<std::string> lines;
  for (ULONG d = 0; d < kDepth; ++d) {
    const std::string name = "/opt/c" + std::to_string(d);
    chain.push_back(Record(0x100 + d, d == 0 ? 0 : 0x100 + d - 1, name.c_str()));
    char pid[16];
    std::snprintf(pid, sizeof pid, "%04x", unsigned(0x100 + d));
    const std::string indent(d == 0 ? 1 : 4 * d, ' ');
    lines.push_back(std::string(pid) + " DET " + indent + name + "\n");
  }
  ASSERT_TRUE(dumpfixture::WriteFile(dir_.File(kDumpFileName), dumpfixture::Bytes(chain)));
  std::vector<Form> forms = {
      {"dump index", {"\n", kNoStatus, 8}},
      {"entry array", {ReadLine(kDepth), kNoMemory, 8}},
  };
  std::string listed = ReadLine(kDepth) + kHeader;
  for (ULONG k = 0; k < kDepth; ++k) {  // the last process has no children to list
    forms.push_back({"with " + std::to_string(k) + " lines", {listed, kNoMemory, 8}});
    listed += lines[k];
  }
  const auto met = Sweep("READ", {listed, "", 0}, forms);
  for (ULONG k = 0; k < kDepth; ++k) {
    EXPECT_GE(Times(met, ("with " + std::to_string(k) + " lines").c_str()), 1) << k;
  }
}

TEST_F(AllocationFaults, LiveRunsShowAFailedSnapshotAsMessage3WithCode8) {
  const std::vector<Form> forms = {
      {"snapshot", {"", kNoStatus, 8}},
      {"entry array", {"", kNoMemory, 8}},
      {"child list of process 0", {kHeader, kNoMemory, 8}},
      {"child list of init", {kHeader + kLineInit, kNoMemory, 8}},
  };
  const auto met = Sweep(nullptr, {kHeader + kLineInit + kLineBash, "", 0}, forms);
  // At least the snapshot's handle and its status buffer.
  EXPECT_GE(Times(met, "snapshot"), 2);
  EXPECT_EQ(Times(met, "entry array"), 1);
  EXPECT_EQ(Times(met, "child list of process 0"), 1);
  EXPECT_EQ(Times(met, "child list of init"), 1);
}

// Every allocation of the C library failing in turn, in a listing and in a
// DUMP: each run ends as the clean one, or with code 8 and message 4 (or
// message 3 where the status cannot be had) after a part of the clean
// run's output; never by a signal, and a DUMP leaves no file behind.
TEST_F(AllocationFaults, EveryAllocationOfTheCLibraryFailingEndsIn8OrChangesNothing) {
  for (const char* mode : {static_cast<const char*>(nullptr), "DUMP"}) {
    const Outcome clean = Run(mode, 0, true);
    ASSERT_EQ(clean.code, 0) << testrun::Describe(clean);
    const unsigned long total =
        std::strtoul(testfiles::ReadFile(dir_.File("allocations")).c_str(), nullptr, 10);
    EXPECT_GT(total, 0u);
    int failed = 0;
    for (unsigned long n = 1; n <= total + 1; ++n) {
      const Outcome o = Run(mode, n, true);
      const bool allowed =
          o == clean ||
          (o.code == 8 && (o.err == kNoMemory || o.err == kNoStatus) &&
           clean.out.compare(0, o.out.size(), o.out) == 0);
      EXPECT_TRUE(allowed) << (mode != nullptr ? mode : "listing") << ", allocation " << n << " of "
                           << total << " failing: " << testrun::Describe(o);
      failed += o.code == 8 ? 1 : 0;
      const std::set<std::string> left = testfiles::Names(dir_.path());
      EXPECT_TRUE(left.size() <= 2 && left.count("allocations") == 1)
          << "allocation " << n << " left " << left.size() << " files";
    }
    EXPECT_GT(failed, 0) << "no failure reached the command";
  }
}

TEST_F(AllocationFaults, DumpRunsShowAFailedIdListAsMessage3WithCode8) {
  // The id list and the block the records are gathered in fail alike.
  const std::vector<Form> forms = {
      {"snapshot", {"", kNoStatus, 8}},
      {"id list or record block", {"\n", kNoStatus, 8}},
  };
  const auto met = Sweep("DUMP", {"\n- Dumped data of 2 processes\n", "", 0}, forms);
  EXPECT_GE(Times(met, "snapshot"), 2);
  EXPECT_EQ(Times(met, "id list or record block"), 2);
  EXPECT_EQ(testfiles::ReadFile(dir_.File(kDumpFileName)).size(), 2 * sizeof(ProcessDetails));
}

}  // namespace
