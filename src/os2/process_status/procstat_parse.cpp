// SPDX-License-Identifier: MIT
// Parsing of one /proc/PID/stat line.
//
// The short name (field 2) is whatever the process chose, so it may hold
// blanks, parentheses and newlines. Only the LAST ')' of the line ends it.
// Since any process can shape the text, every step stays within `length`.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "os2_internal.h"

namespace denlo::os2 {

namespace {

struct Cursor {
  const char* at;
  const char* end;
};

bool ReadUnsigned(Cursor* c, unsigned long long* value) {
  unsigned long long result = 0;
  const char* start = c->at;
  while (c->at != c->end && *c->at >= '0' && *c->at <= '9') {
    unsigned digit = static_cast<unsigned>(*c->at - '0');
    if (result > (~0ULL - digit) / 10) return false;
    result = result * 10 + digit;
    ++c->at;
  }
  *value = result;
  return c->at != start;
}

bool ReadSigned(Cursor* c, long long* value) {
  bool negative = c->at != c->end && *c->at == '-';
  if (negative) ++c->at;
  unsigned long long magnitude = 0;
  if (!ReadUnsigned(c, &magnitude)) return false;
  const unsigned long long limit = 1ULL << 63;
  if (magnitude > (negative ? limit : limit - 1)) return false;
  *value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
  return true;
}

bool Expect(Cursor* c, char ch) {
  if (c->at == c->end || *c->at != ch) return false;
  ++c->at;
  return true;
}

// Fields 4 to 22 in order. A field without a target is still parsed, so
// that a malformed line is refused, and then dropped.
struct FieldTarget {
  long long Os2StatFields::*asSigned;
  unsigned long long Os2StatFields::*asUnsigned;
};
constexpr int kFirstNumericField = 4;
constexpr int kLastStatField = 22;
const FieldTarget kNumericFields[] = {
    {&Os2StatFields::parentPid, nullptr},   // 4 ppid
    {nullptr, nullptr},                     // 5 pgrp
    {&Os2StatFields::sessionId, nullptr},   // 6 session
    {&Os2StatFields::ttyNr, nullptr},       // 7 tty_nr
    {nullptr, nullptr},                     // 8 tpgid (-1 without a terminal)
    {nullptr, &Os2StatFields::flags},       // 9 flags
    {nullptr, nullptr},                     // 10 minflt
    {nullptr, nullptr},                     // 11 cminflt
    {nullptr, nullptr},                     // 12 majflt
    {nullptr, nullptr},                     // 13 cmajflt
    {nullptr, &Os2StatFields::userTime},    // 14 utime
    {nullptr, &Os2StatFields::sysTime},     // 15 stime
    {nullptr, nullptr},                     // 16 cutime
    {nullptr, nullptr},                     // 17 cstime
    {&Os2StatFields::priority, nullptr},    // 18 priority
    {nullptr, nullptr},                     // 19 nice
    {&Os2StatFields::threadCount, nullptr}, // 20 num_threads
    {nullptr, nullptr},                     // 21 itrealvalue
    {nullptr, &Os2StatFields::startTime},   // 22 starttime
};

// The line must start with "PID (". The name runs from there to the last
// ')'. Returns false when either is missing.
bool FindName(const char* text, size_t length, const char** start, const char** close) {
  Cursor c = {text, text + length};
  unsigned long long pid = 0;
  if (!ReadUnsigned(&c, &pid) || !Expect(&c, ' ') || !Expect(&c, '(')) return false;
  for (const char* p = text + length; p != c.at; --p) {
    if (p[-1] == ')') {
      *start = c.at;
      *close = p - 1;
      return true;
    }
  }
  return false;
}

// Fields 23 to 37 are unsigned, and field 38 (the exit signal) is signed.
constexpr int kExitSignalField = 38;

// Field 38 of the line whose cursor stands right behind field 22, or 0 when
// the line does not hold it whole, separator included.
long long ExitSignalFrom(Cursor c) {
  for (int field = kLastStatField + 1; field < kExitSignalField; ++field) {
    unsigned long long dropped = 0;
    if (!Expect(&c, ' ') || !ReadUnsigned(&c, &dropped)) return 0;
  }
  long long value = 0;
  if (!Expect(&c, ' ') || !ReadSigned(&c, &value)) return 0;
  return c.at != c.end && (*c.at == ' ' || *c.at == '\n') ? value : 0;
}

}  // namespace

bool Os2ParseStat(const char* text, size_t length, Os2StatFields* fields) {
  if (text == nullptr || fields == nullptr) return false;
  const char* name = nullptr;
  const char* close = nullptr;
  if (!FindName(text, length, &name, &close)) return false;
  Cursor c = {close + 1, text + length};
  Os2StatFields parsed = {};
  parsed.nameOffset = static_cast<size_t>(name - text);
  parsed.nameLength = static_cast<size_t>(close - name);
  if (!Expect(&c, ' ') || c.at == c.end || *c.at == ' ') return false;
  parsed.state = *c.at++;
  for (const FieldTarget& target : kNumericFields) {
    if (!Expect(&c, ' ')) return false;
    if (target.asUnsigned != nullptr) {
      if (!ReadUnsigned(&c, &(parsed.*target.asUnsigned))) return false;
    } else {
      long long value = 0;
      if (!ReadSigned(&c, &value)) return false;
      if (target.asSigned != nullptr) parsed.*target.asSigned = value;
    }
  }
  // A field cut short at the end of the text cannot be told from a whole one,
  // so the last field read must be followed by its separator.
  if (c.at == c.end || (*c.at != ' ' && *c.at != '\n')) return false;
  parsed.exitSignal = ExitSignalFrom(c);
  *fields = parsed;
  return true;
}

namespace {

constexpr unsigned kVirtualConsoleMajor = 4;

// The terminals that are not windowed, by device number.
struct TerminalKind {
  unsigned major;
  unsigned firstMinor;
  unsigned lastMinor;
  ULONG type;
};
const TerminalKind kTerminalKinds[] = {
    {kVirtualConsoleMajor, 1, 63, kProcessTypeFullScreen},  // tty1 to tty63
};

}  // namespace

ULONG Os2ProcessTypeOfTerminal(long long ttyNr) {
  if (ttyNr == 0) return kProcessTypeDetached;
  // The kernel packs the device number with the minor in bits 0-7 and
  // 20-31 and the major in bits 8-19.
  const uint32_t dev = static_cast<uint32_t>(ttyNr);
  const unsigned major = (dev >> 8) & 0xFFFu;
  const unsigned minor = (dev & 0xFFu) | ((dev >> 12) & 0xFFF00u);
  for (const TerminalKind& kind : kTerminalKinds) {
    if (major == kind.major && minor >= kind.firstMinor && minor <= kind.lastMinor) {
      return kind.type;
    }
  }
  return kProcessTypeWindowed;
}

static_assert(sizeof(kNumericFields) / sizeof(kNumericFields[0]) ==
                  kLastStatField - kFirstNumericField + 1,
              "one entry per field from 4 to the last one read");

}  // namespace denlo::os2
