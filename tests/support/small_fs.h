// SPDX-License-Identifier: MIT
// A file system that fills up: a small tmpfs, mounted in a mount namespace
// of a child process of its own, so that nothing outside the child sees it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "child_run.h"

namespace testfiles {

// Runs `body`, which returns an exit code, in a child process with a tmpfs
// of `bytes` bytes mounted on the existing directory `dir`. Returns the
// body's code, or -1 when the child did not exit. When no file system could
// be had, for instance without root or namespaces, the body does not run
// and `*skip` tells why.
inline int InSmallFileSystem(const std::string& dir, size_t bytes, const std::function<int()>& body,
                             std::string* skip) {
  testrun::Options mounted;
  mounted.out = testrun::kInherited;
  mounted.err = testrun::kInherited;
  mounted.prepare = [&]() -> std::string {
    if (geteuid() != 0) return "a small file system needs root";
    const std::string size = "size=" + std::to_string(bytes);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
      return std::string("no tmpfs in a mount namespace here: ") + std::strerror(errno);
    }
    return "";
  };
  const testrun::Outcome o = testrun::RunInFork(body, mounted);
  *skip = o.unstarted;
  return o.code;
}

}  // namespace testfiles
