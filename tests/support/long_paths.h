// SPDX-License-Identifier: MIT
// An executable whose path is longer than PATH_MAX, so that the kernel
// cannot give it (readlink of /proc/PID/exe fails with ENAMETOOLONG). No
// single path call reaches it: it is made, run and removed one directory
// at a time, each relative to the one above.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_files.h"

namespace longpaths {

// Copies the file `source` to a new file `name` under the directory `dir`
// (a descriptor, or AT_FDCWD), executable by its owner. False when it fails.
inline bool CopyFileAt(int dir, const char* name, const char* source) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  const int out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  char chunk[65536];
  ssize_t n = 0;
  bool copied = in >= 0 && out >= 0;
  while (copied && (n = read(in, chunk, sizeof chunk)) > 0) copied = write(out, chunk, size_t(n)) == n;
  copied = copied && n == 0;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) copied = false;
  return copied;
}

class DeepCopy {
 public:
  // A copy of `source` named `name` below directories of 200 bytes each in
  // `dir`, so deep that its path is at least `length` bytes.
  DeepCopy(const std::string& dir, size_t length, const char* source, const char* name)
      : name_(name) {
    levels_.push_back(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t path = dir.size(); path < length && levels_.back() >= 0; path += 1 + kLevel.size()) {
      const int above = levels_.back();
      levels_.push_back(mkdirat(above, kLevel.c_str(), 0700) == 0
                            ? openat(above, kLevel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : -1);
    }
    made_ = levels_.back() >= 0 && CopyFileAt(levels_.back(), name_.c_str(), source);
  }
  ~DeepCopy() {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (levels_.back() >= 0) unlinkat(levels_.back(), name_.c_str(), 0);
    for (size_t i = levels_.size() - 1; i > 0; --i) {
      if (levels_[i] >= 0) close(levels_[i]);
      if (levels_[i - 1] >= 0) unlinkat(levels_[i - 1], kLevel.c_str(), AT_REMOVEDIR);
    }
    if (levels_[0] >= 0) close(levels_[0]);
  }
  DeepCopy(const DeepCopy&) = delete;
  DeepCopy& operator=(const DeepCopy&) = delete;

  bool made() const { return made_; }

  // Runs it as `argv0` with the argument "300" and waits until the exec is
  // done: the link is past PATH_MAX and argv[0] is in place. Its pid, or -1.
  pid_t Start(const char* argv0) {
    if (!made_) return -1;
    const std::string relative = "./" + name_;
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (fchdir(levels_.back()) == 0) execl(relative.c_str(), argv0, "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return -1;
    started_.push_back(pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 1000; ++i) {
      char target[16];
      const bool beyond = readlink((proc + "/exe").c_str(), target, sizeof target) < 0 &&
                          errno == ENAMETOOLONG;
      if (beyond && testfiles::ReadFile(proc + "/cmdline").rfind(std::string(argv0) + '\0', 0) == 0) {
        return pid;
      }
      usleep(2000);
    }
    return -1;
  }

 private:
  const std::string kLevel = std::string(200, 'p');
  std::string name_;
  std::vector<int> levels_;  // the directory given, then each level below it
  std::vector<pid_t> started_;
  bool made_ = false;
};

}  // namespace longpaths
