// SPDX-License-Identifier: MIT
// Running as another user. A child of the runner (child_run.h) becomes the
// user in its preparation (Become). So that the user can run a program of
// the build wherever the checkout lies, it runs the program through a
// descriptor (Runnable): a home of mode 0700 (root's /root) lets no one
// else reach the build directory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "child_run.h"

namespace otheruser {

struct User {
  uid_t uid;
  gid_t gid;
};

// The user who owns nothing, as Debian names it "nobody".
constexpr User kNobody = {65534, 65534};

// A child's preparation (testrun::Options::prepare) that makes it `user`,
// without supplementary groups. Only root can become another user; any
// other user stays itself, as its tests then run.
inline std::function<std::string()> Become(User user) {
  return [user]() -> std::string {
    if (geteuid() != 0) return "";
    if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0) {
      return "cannot become user " + std::to_string(user.uid) + ": " + std::strerror(errno);
    }
    return "";
  };
}

// A program of the build that `user` may run wherever the checkout lies:
// held open here and run as /proc/self/fd/N, a link the kernel follows
// without asking the directories above the file, so that neither a home of
// mode 0700 (root's /root) nor a TMPDIR inside one stops the user. Nothing
// is copied or written.
class Runnable {
 public:
  Runnable(User user, const std::string& program)
      : fd_(open(program.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      why_ = "cannot open " + program + ": " + std::strerror(errno);
      return;
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    if (!Reaches(user, path_)) {
      why_ = "user " + std::to_string(user.uid) + " may not run " + program;
    }
  }
  ~Runnable() {
    if (fd_ >= 0) close(fd_);
  }
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  // Why the user cannot run the program; empty when it can. A test skips
  // with this text.
  const std::string& Unreachable() const { return why_; }
  // What the child runs: the path of the descriptor.
  const std::string& Path() const { return path_; }
  // For the child's preparation: keeps the descriptor open across the exec
  // of whatever runs the program (setpriv, timeout, a shell, an emulator),
  // which the program then inherits, read-only. Empty, or why not.
  std::string Keep() const {
    return fcntl(fd_, F_SETFD, 0) == 0 ? "" : std::string("fcntl: ") + std::strerror(errno);
  }

 private:
  // Whether `user` may run `path`, tried as that user in a child.
  static bool Reaches(User user, const std::string& path) {
    testrun::Options asUser;
    asUser.prepare = Become(user);
    const testrun::Outcome o =
        testrun::RunInFork([&] { return access(path.c_str(), X_OK) == 0 ? 0 : 1; }, asUser);
    return o.unstarted.empty() && o.code == 0;
  }

  int fd_;
  std::string path_;
  std::string why_;
};

}  // namespace otheruser
