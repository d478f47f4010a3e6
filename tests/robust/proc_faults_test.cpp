// SPDX-License-Identifier: MIT
// The command over a /proc that fails or hides: out of descriptors, or with
// no process file system mounted, it shows the failure (message 3 with its
// code), never a smaller tree; under hidepid a user's own processes, whose
// parents are hidden, are listed from the top.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "hidden_proc.h"
#include "other_user.h"
#include "robust_run.h"

namespace {

constexpr int kSkipped = 77;

std::string RealPath(const char* path) {
  char* resolved = realpath(path, nullptr);
  std::string text = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return text;
}

// The command (or `program`, a copy of it) in "/", in English, in a child
// that `prepare` sets up first; a text from `prepare` is why it cannot be
// set up (exit kSkipped).
template <typename Prepare>
robust::Outcome RunPrepared(Prepare prepare, pid_t* child, const char* program = DENLO_BINARY) {
  const std::string denlo = RealPath(program);
  std::vector<std::string> env = {"DENLO_LANGUAGE=eng"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return robust::Capture([&](int out, int err) {
    *child = fork();
    if (*child == 0) {
      dup2(out, 1);
      dup2(err, 2);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const std::string setup = prepare();
      if (!setup.empty()) {
        if (write(2, setup.data(), setup.size()) < 0) _exit(kSkipped + 1);
        _exit(kSkipped);
      }
      char* argv[] = {const_cast<char*>(denlo.c_str()), nullptr};
      if (chdir("/") == 0) execve(argv[0], argv, envp.data());
      _exit(127);
    }
    return *child;
  });
}

TEST(ProcFaults, RunningOutOfDescriptorsShowsMessage3WithCode4) {
  // 0 to 2 are open; the listing reads no thread, so it needs /proc and a
  // process's stat at once, and nothing more.
  for (int limit = 4; limit <= 5; ++limit) {
    pid_t child = -1;
    const robust::Outcome o = RunPrepared(
        [limit]() -> std::string {
          const rlimit r = {rlim_t(limit), rlim_t(limit)};
          return setrlimit(RLIMIT_NOFILE, &r) == 0 ? "" : "setrlimit failed";
        },
        &child);
    if (limit < 5) {
      EXPECT_EQ(o, (robust::Outcome{"", robust::kNoStatus, 4})) << limit << robust::Describe(o);
    } else {
      EXPECT_EQ(o.code, 0) << robust::Describe(o);
      EXPECT_EQ(o.err, "");
    }
  }
}

// An empty directory in place of the process file system (a chroot or a
// namespace without it mounted) is a failure, never an empty system.
TEST(ProcFaults, AProcWithoutItsFileSystemShowsMessage3WithCode2) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime in the command reads its options and threads from /proc";
#endif
  pid_t child = -1;
  const robust::Outcome o = RunPrepared(
      []() -> std::string {
        if (geteuid() != 0) return "needs root";
        if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private /";
        return mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") == 0 ? "" : "mount tmpfs";
      },
      &child);
  if (o.code == kSkipped) GTEST_SKIP() << o.err;
  EXPECT_EQ(o, (robust::Outcome{"", robust::kNoStatus, 2})) << robust::Describe(o);
}

TEST(ProcFaults, UnderHidepidAUsersOwnProcessesAreListedFromTheTop) {
  const uid_t uid = hiddenproc::OwnUid();
  const otheruser::Copies denlo({uid, gid_t(uid)}, {DENLO_BINARY});
  if (!denlo.Unreachable().empty()) GTEST_SKIP() << denlo.Unreachable();
  pid_t child = -1;
  const robust::Outcome o = RunPrepared(
      [uid] { return hiddenproc::Enter("hidepid=invisible", uid); }, &child, denlo.Path(0).c_str());
  if (o.code == kSkipped) GTEST_SKIP() << o.err;
  // Alone of its user, its parent (this test) hidden: at the top, detached.
  char pid[16];
  std::snprintf(pid, sizeof pid, "%04x", unsigned(child));
  const std::string line = std::string(pid) + " DET  " + RealPath(denlo.Path(0).c_str()) + "\n";
  EXPECT_EQ(o, (robust::Outcome{robust::kHeader + line, "", 0})) << robust::Describe(o);
}

}  // namespace
