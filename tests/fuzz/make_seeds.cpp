// SPDX-License-Identifier: MIT
// Writes the seed corpus of every fuzz target into <dir>/<target>/, built
// from the program's own record layout and message area, so that no input
// file is kept in the tree.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "msg.h"
#include "denlo/process_details.h"
#include "stored_record.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::msg;

namespace {

// Each group function below builds byte strings with its own helpers and hands them to Seed, the
// one place that touches the disk. These three variables connect main and Seed: main sets gRoot
// before the first seed, and Seed updates the count and the failure flag, which main reads once at
// the end.
std::string gRoot;
int gWritten = 0;
bool gFailed = false;

// Both mkdir results are ignored because the directories normally exist after the first call; a
// real failure shows up when fopen fails. Only the last component of gRoot is created, so its
// parent must exist. A failure is remembered and the remaining seeds are still tried.
void Seed(const char* target, const std::string& name, const std::string& bytes) {
  const std::string dir = gRoot + "/" + target;
  mkdir(gRoot.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) gFailed = true;
  // Buffered bytes may reach the disk only here, so a full disk can pass fwrite and fail in
  // fclose.
  if (f != nullptr && std::fclose(f) != 0) gFailed = true;
  ++gWritten;
}

// ------------------------------------------------------------ dump images

ProcessDetails Record(uint32_t pid, uint32_t parent, const char* fullName, const char* name = "",
                      uint32_t type = 4) {
  ProcessDetails r;
  // Fields not set below are stored as zeros, and the strncpy calls, one byte short of each array,
  // leave a terminator at the end.
  std::memset(&r, 0, sizeof r);
  r.pid = pid;
  r.parentPid = parent;
  r.moduleHandle = pid;
  r.sessionId = 1;
  r.sessionType = type;
  r.threadCount = 1;
  std::strncpy(r.fullName, fullName, sizeof r.fullName - 1);
  std::strncpy(r.processName, name, sizeof r.processName - 1);
  return r;
}

// The records as a dump file holds them.
std::string Records(std::vector<ProcessDetails> records) {
  // The vector is taken by value, so the conversion in place leaves the caller's records alone.
  for (ProcessDetails& r : records) procsrc::RecordToStored(&r);
  return std::string(reinterpret_cast<const char*>(records.data()),
                     records.size() * sizeof(ProcessDetails));
}

// The filter must stay below 16 characters, since the length byte is read modulo 16. "CMD" gives
// the byte 3, the three letters, then the records.
std::string Image(const char* filter, const std::vector<ProcessDetails>& records) {
  std::string bytes(1, char(std::strlen(filter)));
  bytes += filter;
  return bytes + Records(records);
}

void DumpSeeds() {
  const std::vector<ProcessDetails> abcd = {Record(10, 0, "/opt/a"), Record(11, 10, "/opt/bee"),
                                            Record(12, 11, "/opt/c"), Record(13, 0, "/opt/d")};
  Seed("dump", "tree", Image("", abcd));
  // BEE matches only 11, which brings in its ancestor 10 and its descendant 12; 13 stays
  // unselected.
  Seed("dump", "tree-filtered", Image("BEE", abcd));
  Seed("dump", "os2-paths", Image("CMD", {Record(1, 0, "C:\\OS2\\PMSHELL.EXE", "pmshell", 3),
                                          Record(2, 1, "C:\\OS2\\CMD.EXE", "cmd", 2),
                                          Record(3, 0, "", "(kernel)", 9)}));
  // In the tree model both entries for pid 5 show "/a", the first record with that pid, and 6 is
  // listed under each. Pid 0 is its own parent: it is listed but not entered, being on the path
  // from the start.
  Seed("dump", "duplicates-and-zero",
       Image("", {Record(5, 0, "/a"), Record(5, 0, "/b"), Record(0, 0, "/zero"),
                  Record(6, 5, "/c")}));
  // 7 and 8 name each other as parent, so neither could be reached from 0. The second record for 7
  // hangs it below 9, and the walk then goes 9, 7, 8 and stops at the repeated 7.
  Seed("dump", "parent-loop", Image("X", {Record(7, 8, "/x"), Record(8, 7, "/y"),
                                          Record(9, 0, "/top"), Record(7, 9, "/x2")}));
  std::vector<ProcessDetails> chain;
  for (uint32_t i = 1; i <= 14; ++i) chain.push_back(Record(i, i - 1, "/deep/chain"));
  Seed("dump", "chain", Image("DEEP", chain));
  // Deeper than the tree builder keeps on its own stack, ending in a loop.
  std::vector<ProcessDetails> deep;
  // The pids run 3, 6, up to 210, each the child of the one before; the first has parent 0. The
  // extra record makes 3 a child of 210 too, which closes the loop at the deepest point.
  for (uint32_t i = 1; i <= 70; ++i) deep.push_back(Record(i * 3, (i - 1) * 3, "/deep"));
  deep.push_back(Record(3, 210, "/deep/loop"));
  Seed("dump", "deeper-than-the-stack", Image("LOOP", deep));
  ProcessDetails full = Record(20, 0, "");
  // This overwrites the terminator that Record left, so a reader has to stop at the size of the
  // field.
  std::memset(full.fullName, 'x', sizeof full.fullName);  // no terminator
  std::memset(full.processName, '\\', sizeof full.processName);
  Seed("dump", "unterminated", Image("", {full}));
  // An escape sequence, a newline, a C1 control encoded in UTF-8 and DEL in the path, with a tab
  // as the process name.
  Seed("dump", "controls", Image("", {Record(30, 0, "/tmp/\x1b[31mred\n\xc2\x9b\x7f", "\t")}));
  std::string odd = Image("", abcd);
  // The last record loses its final byte, so the content is no longer a whole number of records.
  odd.resize(odd.size() - 1);
  Seed("dump", "one-byte-short", odd);
  Seed("dump", "empty", std::string(1, '\0'));
}

// ------------------------------------------------------------ driver runs

// The shape byte: mode (0 unset, 1 "READ", 2 "rEaD", 3 "LIST", 4 "dump",
// 5 "", 6 "READ ", 7 from the input), language (0 unset, 1 "deu", 2 "sve",
// 3 "eng"; 8: from the input), and the argument count.
std::string Run(uint8_t mode, uint8_t language, const std::vector<std::string>& args,
                const std::string& image, const std::string& modeText = "",
                const std::string& languageText = "") {
  // Bits 0 to 2 hold the mode, 3 and 4 the low language bits, 5 the "from the input" language
  // flag, 6 and 7 the argument count, so at most three arguments fit. Mode 7 with language 8 and
  // no arguments gives 7 + 32 = 39.
  std::string bytes(1, char(mode | (language & 3) << 3 | (language & 8) << 2 | args.size() << 6));
  // The terminator has to be a char: appending the literal "\0" would add nothing.
  if (mode == 7) bytes += modeText + '\0';
  if ((language & 8) != 0) bytes += languageText + '\0';
  for (const std::string& a : args) bytes += a + '\0';
  return bytes + image;
}

void DriverSeeds() {
  const std::string abcd = Records({Record(10, 0, "/opt/a"), Record(11, 10, "/opt/bee"),
                                    Record(12, 11, "/opt/c"), Record(13, 0, "/opt/d")});
  const std::string live =
      Records({Record(1, 0, "/sbin/init"), Record(0x20, 1, "/usr/bin/bash"), Record(0, 0, ""),
               Record(0x21, 0x20, "/usr/bin/\xe2\x80\xaesleep")});
  Seed("driver", "help", Run(0, 0, {"/?x"}, ""));
  Seed("driver", "help-flag", Run(0, 1, {"--help"}, ""));
  Seed("driver", "version", Run(1, 2, {"--version"}, abcd));
  Seed("driver", "read", Run(1, 2, {}, abcd));
  Seed("driver", "read-filtered", Run(2, 1, {"bee", "ignored"}, abcd));
  // 0xFFFFFFFF is listed below 1 but never entered, so its child 2 must not appear.
  Seed("driver", "read-all-ones", Run(1, 3, {}, Records({Record(1, 0, "/a"),
                                                        Record(0xFFFFFFFF, 1, "/all"),
                                                        Record(2, 0xFFFFFFFF, "/b")})));
  Seed("driver", "read-bad-size", Run(6, 0, {}, abcd.substr(0, 1000)));
  Seed("driver", "list", Run(3, 0, {}, abcd));
  Seed("driver", "list-by-name", Run(7, 8, {}, abcd, "LiSt", "DEU"));
  Seed("driver", "list-missing", Run(3, 2, {}, ""));
  Seed("driver", "dump", Run(4, 0, {}, live));
  Seed("driver", "live", Run(0, 3, {}, live));
  Seed("driver", "live-filtered", Run(5, 1, {"BASH"}, live));
}

// ------------------------------------------------------------ message areas

std::string Request(uint8_t count, uint16_t length, uint8_t number, uint8_t selector,
                    const std::string& name, const std::vector<std::string>& insertions,
                    const std::string& area) {
  std::string bytes;
  // The count is written as given, not taken from the insertions, so callers keep the two in step.
  // The length goes low byte first: 2048 becomes 0x00, 0x08.
  bytes += char(count);
  bytes += char(length & 0xFF);
  bytes += char(length >> 8);
  bytes += char(number);
  bytes += char(selector);
  // The top bit is masked off before the test: 4 carries a name, while 0x83 counts as 3 and
  // carries none.
  if ((selector & 0x7F) >= 4) bytes += name + '\0';
  for (const std::string& s : insertions) bytes += s + '\0';
  return bytes + area;
}

void MessageSeeds() {
  // The explicit size keeps zero bytes inside the area.
  const std::string area(reinterpret_cast<const char*>(MessageCatalogue), kMessageCatalogueSize);
  for (uint8_t number = 0; number <= 5; ++number) {
    Seed("message", "english-" + std::to_string(number), Request(0, 2048, number, 0, "", {}, area));
  }
  Seed("message", "german-help", Request(0, 2048, 1, 1, "", {}, area));
  Seed("message", "swedish-by-name", Request(0, 2048, 2, 4, "denlosve.msg", {}, area));
  Seed("message", "insertions", Request(3, 64, 3, 0, "", {"one", "%2", ""}, area));
  Seed("message", "too-short", Request(0, 7, 1, 0, "", {}, area));
  Seed("message", "no-room", Request(0, 0, 2, 2, "", {}, area));
  Seed("message", "system-0", Request(0, 20, 0, 3, "", {}, ""));
  Seed("message", "system-32", Request(1, 200, 32, 0x83, "", {"x"}, ""));
  Seed("message", "too-many", Request(10, 100, 1, 0x80, "", {"1", "2", "3", "4", "5", "6", "7",
                                                            "8", "9", "10"}, ""));
  Seed("message", "cut-area", Request(0, 2048, 4, 0, "", {}, area.substr(0, area.size() / 2)));
  Seed("message", "header-only", Request(0, 2048, 0, 0, "", {}, area.substr(0, 0x30)));
}

// ------------------------------------------------------------ texts and stat lines

void TextSeeds() {
  // The lengths are explicit because the texts contain zero bytes; without its 8, "tails" would
  // end after AABC. A length may exceed its literal by one at most, which takes in the terminator,
  // as "strip-x" does with 17 for 16 characters. Recount when editing a text.
  const struct {
    const char* name;
    std::string bytes;
  } seeds[] = {
      {"strip-x", std::string("xxxaxx\0 \t abc \r\n", 17)},
      {"blanks", std::string(" \t\r\n X \x01\x1f \0   ", 15)},
      {"boot-drive", std::string(":?:\\X\\Y\0C:\\OS2\\CMD.EXE", 22)},
      {"tails", std::string("AABC\0XBC", 8)},
      {"high-bytes", std::string("\xa0\xa0\xff x \xa0\0\xa0", 9)},
      {"empty", std::string("\0\0", 2)},
  };
  for (const auto& s : seeds) Seed("text", s.name, s.bytes);
}

void StatSeeds() {
  // Everything after the closing parenthesis, from the state in field 3 to field 24.
  const std::string tail =
      " S 1 1234 1234 34816 1234 4194560 100 0 0 0 5 3 0 0 20 0 1 0 100 1000 100\n";
  Seed("stat", "plain", "1234 (bash)" + tail);
  // The name itself holds parentheses, spaces and a newline, so only the last closing parenthesis
  // ends it.
  Seed("stat", "odd-name", "77 (a) b (c\n) d)" + tail);
  Seed("stat", "kernel", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 2 0 0\n");
  Seed("stat", "negative", "9 (x) R -1 -2 -3 -4 -5 6 7 8 9 10 11 12 -13 -14 -15 16 -17 -18 19\n");
  // State X with session -1 in field 6 and a thread count of 0 in field 20.
  Seed("stat", "released", "4321 (x) X 0 0 -1 0 -1 4194368 0 0 0 0 0 0 0 0 20 0 0 0 77 0 0\n");
  // The limits of unsigned and signed 64-bit numbers, on a line without a newline.
  Seed("stat", "huge", "9 (x) Z 18446744073709551615 0 9223372036854775807 "
                       "-9223372036854775808 0 18446744073709551615 0 0 0 0 1 1 0 0 -100 ");
  // Ends after field 18, before the thread count and the start time.
  Seed("stat", "cut", "1234 (bash) S 1 1234 1234 34816 1234 4194560 100 0 0 0 5 3 0 0 20");
  // Whole lines as the kernel writes them, to field 52: a process's first
  // thread (exit signal 17, field 38) and another of its threads (-1).
  const std::string whole =
      " 18446744073709551615 1 1 0 0 0 0 65536 3670020 1266777851 0 0 0 %s 1 0 0 0 0 0 0 0 0 0 0 0 "
      "0 0\n";
  for (const char* exitSignal : {"17", "-1"}) {
    std::string line = "1234 (bash)" + tail;
    // The newline of the tail must go, so that field 25 follows field 24 on the same line.
    line.pop_back();
    line += whole;
    line.replace(line.find("%s"), 2, exitSignal);
    Seed("stat", exitSignal[0] == '-' ? "thread" : "whole", line);
  }
}

}  // namespace

// Returns 2 for wrong usage, 1 if any seed could not be written and 0 otherwise. Files written
// before or after a failure stay in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
    return 2;
  }
  gRoot = argv[1];
  DumpSeeds();
  DriverSeeds();
  MessageSeeds();
  TextSeeds();
  StatSeeds();
  if (gFailed) {
    std::fprintf(stderr, "make_seeds: cannot write below %s\n", gRoot.c_str());
    return 1;
  }
  std::printf("make_seeds: %d seeds in %s\n", gWritten, gRoot.c_str());
  return 0;
}
