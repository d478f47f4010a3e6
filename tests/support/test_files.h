// SPDX-License-Identifier: MIT
// Real files for tests: private temporary directories and whole-file
// reads and writes.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <dirent.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testfiles {

// Where a test makes its directories: $TMPDIR, else /tmp.
inline std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

// A name below which nothing can be made, not even by root. A test gets it
// in place of a directory that could not be made, so that it cannot write
// outside a directory of its own; an empty name would put its files at "/".
constexpr char kUnmadeDir[] = "/dev/null/denlo-test-unmade";

// A new directory under `base`; empty when it cannot be made.
inline std::string TryMakeTempDir(const std::string& base) {
  std::string pattern = base + "/denlo-test-XXXXXX";
  return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

// A new directory of the test's own under $TMPDIR. When none can be made
// the test fails, and the name is kUnmadeDir.
inline std::string MakeTempDir() {
  const std::string made = TryMakeTempDir(TempBase());
  if (!made.empty()) return made;
  ADD_FAILURE() << "no directory can be made under " << TempBase() << ": " << std::strerror(errno);
  return kUnmadeDir;
}

// Removes `dir` with everything in it, never following a link out of it.
inline void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
       16, FTW_DEPTH | FTW_PHYS);
}

inline bool WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return false;
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

// The whole content, or "<missing>" when the file cannot be opened.
inline std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string content;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
  std::fclose(f);
  return content;
}

// Whether anything, a dangling link included, stands at `path`.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in `dir`, "." and ".." left out.
inline std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// A directory of the test's own, removed with everything in it when the
// object goes. Under $TMPDIR, a directory that cannot be made fails the
// test and gives kUnmadeDir. Under `base` it is one the test can do
// without, and its name is empty when it cannot be made.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir()) {}
  explicit TempDir(const std::string& base) : path_(TryMakeTempDir(base)) {}
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool made() const { return !path_.empty() && path_ != kUnmadeDir; }
  const std::string& path() const { return path_; }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What the test writes to standard output (descriptor 1) while the object
// lives, held in a file without a name, so that nothing is left behind
// however the test ends.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    file_ = memfd_create("denlo-test-stdout", MFD_CLOEXEC);
    saved_ = dup(1);
    EXPECT_GE(file_, 0) << "no file for standard output: " << std::strerror(errno);
    if (file_ >= 0 && saved_ >= 0) dup2(file_, 1);
  }
  ~CapturedStdout() { Take(); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Ends the capture and gives what was written.
  std::string Take() {
    std::string text;
    if (saved_ < 0) return text;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    if (file_ < 0) return text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, size_t(n));
      at += n;
    }
    close(file_);
    file_ = -1;
    return text;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace testfiles
