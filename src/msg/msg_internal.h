// SPDX-License-Identifier: MIT
// Shared by the files of the message module only.
#pragma once

namespace denlo::msg {

// The system's own message file, which the layer serves.
constexpr char kSystemMessageFile[] = "OSO001.MSG";
// The language that every failed choice falls back to.
constexpr char kEnglishCode[] = "eng";

// A blank of the message texts: any byte from 1 to 32 (blanks, CR, LF and
// the other control characters).
inline bool IsMessageBlank(unsigned char c) { return c >= 1 && c <= 32; }

}  // namespace denlo::msg
