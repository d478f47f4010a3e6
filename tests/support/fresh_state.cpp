// SPDX-License-Identifier: MIT
// The entry of every test program: each test starts, and leaves, every
// module as a new process has it. ctest runs one test per process, but a
// program run by hand, shuffled or repeated runs them all in one, where a
// message set-up, a located service entry, a failed standard output, a
// planned fault or a working directory would otherwise pass from one test
// to the next.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "console.h"
#include "msg.h"
#include "os2test.h"
#include "proc_internal.h"
#include "procsrc.h"
#include "test_processes.h"

extern char** environ;

namespace {

// Every module's state, from the top of the program down to the layer.
void ResetModules() {
  denlo::procsrc::ResetProcessSource();
  denlo::msg::ResetMessages();
  denlo::detail::ForgetServiceEntries();
  denlo::console::ResetOutput();
  denlo::os2::Os2TestSetProcesses(nullptr, 0);
  denlo::os2::Os2TestReset();
}

class FreshState : public ::testing::EmptyTestEventListener {
 public:
  FreshState() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) cwd_ = cwd;
    for (char** e = environ; *e != nullptr; ++e) environment_.emplace_back(*e);
  }

  void OnTestStart(const ::testing::TestInfo&) override {
    Restore();
    ResetModules();
  }
  // Also at the end, so that nothing a test set is held past it.
  void OnTestEnd(const ::testing::TestInfo&) override { ResetModules(); }

 private:
  // The working directory and the environment the program started with;
  // a test that changes either need not change them back.
  void Restore() {
    if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) {
      ADD_FAILURE() << "cannot return to the directory " << cwd_ << ": " << std::strerror(errno);
    }
    if (SameEnvironment()) return;
    clearenv();
    for (const std::string& entry : environment_) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos) continue;
      setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
  }

  bool SameEnvironment() const {
    size_t i = 0;
    for (char** e = environ; *e != nullptr; ++e, ++i) {
      if (i == environment_.size() || environment_[i] != *e) return false;
    }
    return i == environment_.size();
  }

  std::string cwd_;
  std::vector<std::string> environment_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
  return RUN_ALL_TESTS();
}
