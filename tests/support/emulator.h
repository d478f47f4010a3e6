// SPDX-License-Identifier: MIT
// How a test starts a program of the build. In a cross build the program
// runs under the same emulator as the tests themselves, because a process
// under qemu-user starts other programs natively. Elsewhere it is started
// directly.
#pragma once

#include <string>
#include <vector>

#ifndef DENLO_EMULATOR
#error "the build defines DENLO_EMULATOR, empty or the emulator's words"
#endif

namespace testfiles {

// The words that go before a built program's path: the emulator and its
// options, separated by blanks. Outside a cross build there are none.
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

}  // namespace testfiles
