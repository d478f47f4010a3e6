// SPDX-License-Identifier: MIT
// Running as another user. A child of the runner (child_run.h) becomes the
// user in its preparation (Become). So that the user can run a program of
// the build wherever the checkout lies, it gets copies of the program and
// of whatever else it must read, in a directory of the test's own under
// $TMPDIR: a home of mode 0700 (root's /root) lets no one else reach the
// build directory.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "test_files.h"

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

// Copies of `files` that `user` may read and run, removed when the object
// goes. Each keeps its name and its mode bits, in a directory of mode 0711
// under $TMPDIR; the test's runner gives every test program a TMPDIR that
// others may enter (support/own_tmpdir.sh).
class Copies {
 public:
  Copies(User user, const std::vector<std::string>& files) {
    if (!dir_.made()) {
      why_ = "no directory of the test's own under " + testfiles::TempBase();
      return;
    }
    if (chmod(dir_.path().c_str(), 0711) != 0) {
      why_ = "chmod " + dir_.path() + ": " + std::strerror(errno);
      return;
    }
    for (const std::string& file : files) {
      copies_.push_back(dir_.path() + file.substr(file.rfind('/')));
      if (!CopyFile(file, copies_.back())) return;
    }
    for (const std::string& copy : copies_) {
      if (!why_.empty() || Reaches(user, copy)) continue;
      why_ = "user " + std::to_string(user.uid) + " cannot reach " + copy + " (" + Blocked(copy) +
             "): run the tests with a TMPDIR that others may enter";
    }
  }
  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  // Why the user cannot run or read the copies; empty when it can. A test
  // skips with this text.
  const std::string& Unreachable() const { return why_; }
  // The copy of the i-th file.
  const std::string& Path(size_t i) const { return copies_.at(i); }

 private:
  bool CopyFile(const std::string& from, const std::string& to) {
    struct stat st;
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || fstat(in, &st) != 0) {
      why_ = "cannot read " + from + ": " + std::strerror(errno);
      if (in >= 0) close(in);
      return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    char chunk[65536];
    ssize_t n = 0;
    bool copied = out >= 0;
    while (copied && (n = read(in, chunk, sizeof chunk)) > 0) copied = write(out, chunk, size_t(n)) == n;
    copied = copied && n == 0 && fchmod(out, st.st_mode & 0755) == 0;
    if (!copied) why_ = "cannot copy " + from + " to " + to + ": " + std::strerror(errno);
    close(in);
    if (out >= 0 && close(out) != 0 && copied) {
      why_ = "cannot copy " + from + " to " + to + ": " + std::strerror(errno);
      copied = false;
    }
    return copied;
  }

  // Whether `user` may open `path` as its mode asks (running it when it is
  // executable), tried as that user in a child.
  static bool Reaches(User user, const std::string& path) {
    struct stat st;
    const int mode = stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0 ? X_OK : R_OK;
    testrun::Options asUser;
    asUser.prepare = Become(user);
    const testrun::Outcome o =
        testrun::RunInFork([&] { return access(path.c_str(), mode) == 0 ? 0 : 1; }, asUser);
    return o.unstarted.empty() && o.code == 0;
  }

  // The directories above `path` that others may not enter, for the reason
  // the test gives when it skips.
  static std::string Blocked(const std::string& path) {
    std::string closed;
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string dir = path.substr(0, slash);
      struct stat st;
      if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        closed += (closed.empty() ? "" : ", ") + dir + " has mode " + mode;
      }
    }
    return closed.empty() ? "no directory above it is closed to others" : closed;
  }

  testfiles::TempDir dir_;
  std::vector<std::string> copies_;
  std::string why_;
};

}  // namespace otheruser
