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

}  // namespace testfiles
