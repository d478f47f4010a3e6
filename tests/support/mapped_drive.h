// SPDX-License-Identifier: MIT
// A private temporary directory that stands in for a drive letter.
#pragma once

#include <string>

#include "os2test.h"
#include "test_files.h"

namespace testfiles {

// The drive is mapped while the object lives, and the mapping goes before
// the directory does. A test goes on only when ready() holds: the
// directory was made, and the layer finds in it, under the letter, a file
// that no other place holds. Otherwise the drive's paths might name the
// machine's own root.
class MappedDrive {
 public:
  explicit MappedDrive(char letter) : letter_(letter) {
    denlo::os2::Os2TestMapDrive(letter_, dir_.path().c_str());
    ready_ = dir_.made() && Probe();
    if (dir_.made() && !ready_) {
      ADD_FAILURE() << "drive " << letter_ << ": does not lead to " << dir_.path();
    }
  }
  ~MappedDrive() { denlo::os2::Os2TestMapDrive(letter_, nullptr); }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;
  bool ready() const { return ready_; }
  const std::string& path() const { return dir_.path(); }

 private:
  bool Probe() const {
    const std::string name = "denlo-drive-probe-" + std::to_string(getpid());
    if (!WriteFile(dir_.File(name.c_str()), "")) return false;
    denlo::os2::FILESTATUS3 status;
    const std::string path = std::string(1, letter_) + ":\\" + name;
    const bool found = denlo::os2::DosQueryPathInfo(path.c_str(), denlo::os2::FIL_STANDARD, &status,
                                                     sizeof status) == 0;
    std::remove(dir_.File(name.c_str()).c_str());
    return found;
  }

  TempDir dir_;
  char letter_;
  bool ready_ = false;
};

}  // namespace testfiles
