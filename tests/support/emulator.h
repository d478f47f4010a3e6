// SPDX-License-Identifier: MIT
// How a test starts a program of the build: in a cross build under the
// emulator that runs the tests themselves (a process under qemu-user starts
// others natively), elsewhere directly.
#pragma once

#include <string>
#include <vector>

#ifndef DENLO_EMULATOR
#error "the build defines DENLO_EMULATOR, empty or the emulator's words"
#endif

namespace testfiles {

// The words before a built program's path: the emulator and its options,
// separated by blanks (none outside a cross build).
inline const std::vector<std::string>& EmulatorWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> split;
    std::string word;
    for (const char* c = DENLO_EMULATOR;; ++c) {
      if (*c != ' ' && *c != '\0') {
        word += *c;
        continue;
      }
      if (!word.empty()) split.push_back(word);
      word.clear();
      if (*c == '\0') return split;
    }
  }();
  return words;
}

// A shell command's start for the built program `path`, every word quoted.
inline std::string ShellCommandOf(const std::string& path) {
  std::string command;
  for (const std::string& word : EmulatorWords()) command += "'" + word + "' ";
  return command + "'" + path + "'";
}

}  // namespace testfiles
