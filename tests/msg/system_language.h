// SPDX-License-Identifier: MIT
// A boot drive of the test's own, on which a test writes the system level
// file, and a locale that says nothing: for the tests of the system
// language and of the message output.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "mapped_drive.h"
#include "os2test.h"
#include "test_files.h"

namespace {

class SystemLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.ready());
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C", 1);
  }
  void TearDown() override { denlo::os2::Os2TestResetSystemLanguage(); }
  std::string SysLevelPath() {
    mkdir((dir_ + "/os2").c_str(), 0755);
    mkdir((dir_ + "/os2/install").c_str(), 0755);
    return dir_ + "/os2/install/syslevel.os2";
  }
  void WriteSysLevel(size_t size, char mark) {
    std::string data(size, '\0');
    if (size > 46) data[46] = mark;
    testfiles::WriteFile(SysLevelPath(), data);
  }
  testfiles::MappedDrive drive_{'C'};
  const std::string& dir_ = drive_.path();
};

}  // namespace
