// SPDX-License-Identifier: MIT
// A /proc that hides other users' processes, for the process that calls it.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hiddenproc {

// Meant for a child of the test that runs as root: a mount namespace of its
// own whose /proc is mounted with `options` (e.g. "hidepid=invisible"),
// then the unprivileged `uid` in a session of its own, without a terminal.
// An empty text when all of it was set up, else what could not be.
inline std::string Enter(const char* options, uid_t uid) {
  auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
  if (geteuid() != 0) return "needs root";
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private /");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0) {
    return failed(("mount proc -o " + std::string(options)).c_str());
  }
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
    return failed("setuid");
  }
  // Changing the ids made this process undumpable, which hides it (and its
  // children) from its own user too; a process the user started is not.
  if (prctl(PR_SET_DUMPABLE, 1) != 0) return failed("PR_SET_DUMPABLE");
  if (setsid() < 0) return failed("setsid");
  return "";
}

// A user id that no other process of the machine has: the test's own.
inline uid_t OwnUid() { return uid_t(100000 + getpid()); }

}  // namespace hiddenproc
