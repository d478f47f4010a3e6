// SPDX-License-Identifier: MIT
// The English texts that the command shows around its listing.
#pragma once

#include <string>

namespace drivertexts {

const std::string kHeader =
    "\nPID  type program\n---- ---- -----------------------------------\n";
const std::string kNoStatus = "error: cannot retrieve the process status list.\n";
const std::string kNoMemory = "error: not enough  memory.\n";

}  // namespace drivertexts
