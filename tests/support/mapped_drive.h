// SPDX-License-Identifier: MIT
// A private temporary directory that stands in for a drive letter.
#pragma once

#include <string>

#include "os2test.h"
#include "test_files.h"

using namespace denlo::os2;

namespace testfiles {

// Mapped for the object's life; the mapping goes before the directory does.
class MappedDrive {
 public:
  explicit MappedDrive(char letter) : letter_(letter) {
    if (!dir_.path().empty()) Os2TestMapDrive(letter_, dir_.path().c_str());
  }
  ~MappedDrive() { Os2TestMapDrive(letter_, nullptr); }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  char letter_;
};

}  // namespace testfiles
