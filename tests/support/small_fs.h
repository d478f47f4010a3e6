// SPDX-License-Identifier: MIT
// A file system that fills up: a small tmpfs, mounted in a mount namespace
// of a child process of its own, so that nothing outside the child sees it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testfiles {

constexpr int kNoSmallFileSystem = 77;  // the child's code when it cannot mount one

// Runs `body`, which returns an exit code, in a child process with a tmpfs
// of `bytes` bytes mounted on the existing directory `dir`. Returns the
// body's code, or -1 when the child did not exit. When no file system could
// be had, for instance without root or namespaces, the body does not run
// and `*skip` tells why.
template <typename Body>
int InSmallFileSystem(const std::string& dir, size_t bytes, Body body, std::string* skip) {
  skip->clear();
  if (geteuid() != 0) {
    *skip = "a small file system needs root";
    return kNoSmallFileSystem;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string size = "size=" + std::to_string(bytes);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
      _exit(kNoSmallFileSystem);
    }
    std::exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == kNoSmallFileSystem) *skip = "no tmpfs in a mount namespace here";
  return WEXITSTATUS(status);
}

}  // namespace testfiles
