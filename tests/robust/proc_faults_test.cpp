// SPDX-License-Identifier: MIT
// The command over a /proc that fails or hides: out of descriptors, or with
// no process file system mounted, it shows the failure (message 3 with its
// code), never a smaller tree; under hidepid a user's own processes, whose
// parents are hidden, are listed from the top.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "child_run.h"
#include "driver_texts.h"
#include "hidden_proc.h"
#include "other_user.h"

using drivertexts::kHeader;
using drivertexts::kNoStatus;

namespace {

std::string RealPath(const char* path) {
  char* resolved = realpath(path, nullptr);
  std::string text = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return text;
}

// The command (or `program`, a path that runs it) in "/", in English, in a
// child that `prepare` sets up first; a text from `prepare` is why it
// cannot be set up (the outcome's `unstarted`). The child's id goes to
// `*child`.
testrun::Outcome RunPrepared(std::function<std::string()> prepare, pid_t* child,
                             const std::string& program = RealPath(DENLO_BINARY)) {
  testrun::Options prepared;
  prepared.prepare = std::move(prepare);
  testrun::Child run = testrun::Start({{program}, {"DENLO_LANGUAGE=eng"}, "/"}, prepared);
  *child = run.pid();
  return run.Wait();
}

TEST(ProcFaults, RunningOutOfDescriptorsShowsMessage3WithCode4) {
  // 0 to 2 are open; the listing reads no thread, so it needs /proc and a
  // process's stat at once, and nothing more.
  for (int limit = 4; limit <= 5; ++limit) {
    pid_t child = -1;
    const testrun::Outcome o = RunPrepared(
        [limit]() -> std::string {
          const rlimit r = {rlim_t(limit), rlim_t(limit)};
          return setrlimit(RLIMIT_NOFILE, &r) == 0 ? "" : "setrlimit failed";
        },
        &child);
    if (limit < 5) {
      EXPECT_EQ(o, (testrun::Outcome{"", kNoStatus, 4}))
          << limit << testrun::Describe(o);
    } else {
      EXPECT_EQ(o.code, 0) << testrun::Describe(o);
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
  const testrun::Outcome o = RunPrepared(
      []() -> std::string {
        if (geteuid() != 0) return "needs root";
        if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private /";
        return mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") == 0 ? "" : "mount tmpfs";
      },
      &child);
  if (!o.unstarted.empty()) GTEST_SKIP() << o.unstarted;
  EXPECT_EQ(o, (testrun::Outcome{"", kNoStatus, 2})) << testrun::Describe(o);
}

TEST(ProcFaults, UnderHidepidAUsersOwnProcessesAreListedFromTheTop) {
  const uid_t uid = hiddenproc::OwnUid();
  const otheruser::Runnable denlo({uid, gid_t(uid)}, DENLO_BINARY);
  if (!denlo.Unreachable().empty()) GTEST_SKIP() << denlo.Unreachable();
  pid_t child = -1;
  const testrun::Outcome o = RunPrepared(
      [&denlo, uid] {
        const std::string kept = denlo.Keep();
        return kept.empty() ? hiddenproc::Enter("hidepid=invisible", uid) : kept;
      },
      &child, denlo.Path());
  if (!o.unstarted.empty()) GTEST_SKIP() << o.unstarted;
  // Alone of its user, its parent (this test) hidden: at the top, detached.
  char pid[16];
  std::snprintf(pid, sizeof pid, "%04x", unsigned(child));
  const std::string line = std::string(pid) + " DET  " + RealPath(DENLO_BINARY) + "\n";
  EXPECT_EQ(o, (testrun::Outcome{kHeader + line, "", 0})) << testrun::Describe(o);
}

}  // namespace
