// SPDX-License-Identifier: MIT
// What is written to descriptors 1 and 2, caught in two files without
// names, so that nothing is left behind however a test ends: this
// process's own while a CapturedOutput lives, or a child's, which the
// runner (child_run.h) hands the files. Neither needs GoogleTest, so that
// the fuzz targets catch output the same way.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace testrun {

// Two files without names, for descriptors 1 and 2. Each is read whole,
// from its start, whenever it is asked for.
class OutputFiles {
 public:
  OutputFiles() {
    for (int i = 0; i < 2; ++i) {
      fds_[i] = memfd_create(i == 0 ? "denlo-test-out" : "denlo-test-err", MFD_CLOEXEC);
      if (fds_[i] < 0 && why_.empty()) why_ = std::string("memfd_create: ") + std::strerror(errno);
    }
  }
  ~OutputFiles() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Why there are no files; empty when there are.
  const std::string& Unmade() const { return why_; }
  int out() const { return fds_[0]; }
  int err() const { return fds_[1]; }
  std::string Out() const { return Whole(fds_[0]); }
  std::string Err() const { return Whole(fds_[1]); }

 private:
  static std::string Whole(int fd) {
    std::string text;
    char chunk[65536];
    for (off_t at = 0; fd >= 0;) {
      const ssize_t n = pread(fd, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, size_t(n));
      at += n;
    }
    return text;
  }

  int fds_[2] = {-1, -1};
  std::string why_;
};

// Descriptors 1 and 2 of this process go into files from the moment the
// object is made (the C library's streams flushed first) until the first
// Out(), Err() or End(), or until it goes. What a test's own assertions
// print meanwhile is caught as well.
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      const int file = i == 0 ? files_.out() : files_.err();
      saved_[i] = file >= 0 ? dup(i + 1) : -1;
      if (saved_[i] >= 0) dup2(file, i + 1);
    }
  }
  ~CapturedOutput() { End(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Why nothing could be caught; empty when it was.
  const std::string& Unmade() const { return files_.Unmade(); }
  // Ends the capture: descriptors 1 and 2 are this process's own again.
  void End() {
    if (ended_) return;
    ended_ = true;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      if (saved_[i] < 0) continue;
      dup2(saved_[i], i + 1);
      close(saved_[i]);
    }
  }
  // What was written to descriptor 1, or 2; the capture ends first.
  std::string Out() {
    End();
    return files_.Out();
  }
  std::string Err() {
    End();
    return files_.Err();
  }

 private:
  OutputFiles files_;
  int saved_[2] = {-1, -1};
  bool ended_ = false;
};

}  // namespace testrun
