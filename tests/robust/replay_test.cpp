// SPDX-License-Identifier: MIT
// Replays every input kept under tests/fuzz/regressions/<target>/ through
// the body of that fuzz target, each in a process of its own, so that a
// failed check, a sanitizer report or a leak fails this test and names the
// file.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "denlo/process_details.h"
#include "fuzz_entries.h"
#include "test_files.h"

using namespace denlo;

namespace {

// False when the folder cannot be read: a replay that finds no folder would
// pass over every kept input unseen.
bool InputsOf(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names->push_back(e->d_name);  // hidden files keep the folder
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

// `entry` over `bytes` in a fork whose TMPDIR is a directory of its own:
// whatever the body leaves there is gone with it, however the fork ends,
// and is named in `left` (a body that ends well leaves nothing).
testrun::Outcome Replay(const FuzzEntry& entry, const std::string& bytes, std::string* left) {
  const testfiles::TempDir scratch;
  const testrun::Outcome o = testrun::RunInFork([&] {
    setenv("TMPDIR", scratch.path().c_str(), 1);
    entry.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
  });
  left->clear();
  for (const std::string& name : testfiles::Names(scratch.path())) *left += name + " ";
  return o;
}

TEST(FuzzRegressions, EveryKeptInputPassesItsTargetsChecks) {
  size_t replayed = 0;
  for (size_t t = 0; t < kFuzzEntryCount; ++t) {
    const FuzzEntry& entry = kFuzzEntries[t];
    const std::string dir = std::string(DENLO_REGRESSIONS) + "/" + entry.name;
    std::vector<std::string> names;
    ASSERT_TRUE(InputsOf(dir, &names)) << dir;
    for (const std::string& name : names) {
      std::string left;
      const testrun::Outcome o = Replay(entry, testfiles::ReadFile(dir + "/" + name), &left);
      EXPECT_EQ(o.code, 0) << entry.name << "/" << name << ": " << o.err;
      EXPECT_EQ(left, "") << entry.name << "/" << name << " left these behind";
      ++replayed;
    }
  }
  RecordProperty("replayed", int(replayed));
}

// The bodies over one well-formed input of each kind, so that the checks
// they make are run by every test run, regressions kept or not.
TEST(FuzzRegressions, TheBodiesHoldOverAWellFormedInputOfEachKind) {
  std::string dump(1, '\0');  // no filter
  for (uint32_t pid : {1u, 2u}) {
    ProcessDetails r;
    std::memset(&r, 0, sizeof r);
    r.pid = pid;
    r.parentPid = pid - 1;
    std::strcpy(r.fullName, pid == 1 ? "/sbin/init" : "C:\\OS2\\CMD.EXE");
    dump.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  // READ in English, then the live run over the same records.
  const std::string driver = std::string(1, '\x19') + dump.substr(1);
  const std::string live = std::string(1, '\x18') + dump.substr(1);
  const std::string message("\0\0\x08\x02\x80", 5);  // message 2, 2048 bytes, own area
  const std::string text("x xxaxx \0?:\\b", 14);
  const std::string stat = "1 (init) S 0 1 1 0 -1 4194560 1 0 0 0 1 2 0 0 20 0 1 0 1 0 0\n";
  const struct {
    const char* target;
    const std::string* bytes;
  } inputs[] = {{"dump", &dump},       {"driver", &driver}, {"driver", &live},
                {"message", &message}, {"text", &text},     {"stat", &stat}};
  std::vector<std::string> met;
  for (const auto& input : inputs) {
    const FuzzEntry* entry = nullptr;
    for (size_t t = 0; t < kFuzzEntryCount; ++t) {
      if (std::strcmp(kFuzzEntries[t].name, input.target) == 0) entry = &kFuzzEntries[t];
    }
    ASSERT_NE(entry, nullptr) << input.target;
    if (std::find(met.begin(), met.end(), input.target) == met.end()) met.push_back(input.target);
    std::string left;
    const testrun::Outcome o = Replay(*entry, *input.bytes, &left);
    EXPECT_EQ(o.code, 0) << input.target << ": " << o.err;
    EXPECT_EQ(left, "") << input.target << " left these behind";
  }
  EXPECT_EQ(met.size(), kFuzzEntryCount) << "a target without an input here";
}

}  // namespace
