// SPDX-License-Identifier: MIT
// Real files for tests: private temporary directories and whole-file
// reads and writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace testfiles {

// A new directory under `base`; empty when it cannot be made.
inline std::string MakeTempDir(const char* base = "/tmp") {
  std::string pattern = std::string(base) + "/denlo-test-XXXXXX";
  const char* made = mkdtemp(&pattern[0]);
  return made != nullptr ? std::string(made) : std::string();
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

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const char* base = "/tmp") : path_(MakeTempDir(base)) {}
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testfiles
