// SPDX-License-Identifier: MIT
// What reaches the terminal: the buffered standard output with its
// terminal and file policy, its failures and their causes, the rule for
// names from outside and the messages' code page.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "console.h"
#include "printable_rule.h"
#include "test_files.h"

using namespace denlo::os2;
using namespace denlo::console;

namespace {

using namespace testfiles;

// ---------------------------------------------------------------- output

// `body` in a child whose standard output is `out` and standard error `err`
// (descriptors, or what testrun::Options takes in their place); the
// child's exit code.
int WithStandardHandles(int out, int err, const std::function<int()>& body) {
  testrun::Options handles;
  handles.out = out;
  handles.err = err;
  return testrun::RunInFork(body, handles).code;
}

off_t SizeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Into a file the output leaves in 64 KiB blocks, every byte in its order: a
// numbered message for standard output joins the block, one for standard
// error (here the same file, as with 2>&1) waits for what the block holds.
TEST(StandardOutput, FilesGetWholeBlocksInOrder) {
  TempDir dir;
  const int file = open(dir.File("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "line " + std::to_string(i) + " of the listing\n";
  ASSERT_GT(expected.size(), 65536u);
  const int code = WithStandardHandles(file, file, [&] {
    SetUpOutput("t");
    PrintOutput("first\n");
    WriteStandardHandle(kStandardOutput, "direct\n", 7);
    if (SizeOf(1) != 0) return 10;  // nothing before a block is full
    for (int i = 0; i < 3000; ++i) PrintOutput("line %d of the listing\n", i);
    if (SizeOf(1) != 65536) return 11;
    WriteStandardHandle(kStandardError, "error\n", 6);
    if (SizeOf(1) != off_t(13 + expected.size() + 6)) return 12;
    return int(EndOutput(0));
  });
  EXPECT_EQ(code, 0) << "10: written before a block was full, 11: not one whole block, "
                        "12: standard error before the block";
  EXPECT_TRUE(ReadFile(dir.File("out")) == "first\ndirect\n" + expected + "error\n")
      << "bytes lost or out of order";
  close(file);
}

// Where `a` and `b` first differ, for a failure message that a long text
// would bury.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "none";
  const auto piece = [at](const std::string& t) {
    return at < t.size() ? "\"" + t.substr(at, 16) + "\"" : std::string("the end");
  };
  return "byte " + std::to_string(at) + " of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + ": " + piece(a) + " against " + piece(b);
}

// A text that ends just short of, exactly at or just past the edge of the
// 64 KiB block, or is longer than a block, arrives whole and in order; each
// block leaves as soon as it is full, and nothing before. A printed text
// that does not fit the block is formatted elsewhere first: on the stack
// when it fits 4096 bytes with its terminator, else on the heap.
TEST(StandardOutput, TextsAtTheEdgeOfTheBlockArriveWholeAndFullBlocksLeaveAtOnce) {
  constexpr size_t kBlock = 65536;
  const struct {
    size_t before;  // bytes already in the block
    size_t length;  // of the text then given
    bool printed;   // through PrintOutput, else WriteOutput
  } cases[] = {
      {kBlock - 10, 9, true},     {kBlock - 10, 10, true},    {kBlock - 10, 11, true},
      {kBlock - 1, 1, true},      {0, kBlock - 1, true},      {0, kBlock, true},
      {0, kBlock + 1, true},      {100, 2 * kBlock, true},    {kBlock - 100, 4095, true},
      {kBlock - 100, 4096, true}, {kBlock - 100, 4097, true}, {kBlock - 10, 9, false},
      {kBlock - 10, 10, false},   {kBlock - 10, 11, false},   {0, kBlock, false},
      {1, 2 * kBlock, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " bytes, then " + std::to_string(c.length) +
                 (c.printed ? " printed" : " written"));
    std::string before(c.before, '\0'), text(c.length, '\0');
    for (size_t i = 0; i < c.before; ++i) before[i] = char('a' + i % 26);
    for (size_t i = 0; i < c.length; ++i) text[i] = char('0' + i % 10);
    const testrun::Outcome written = testrun::RunInFork([&] {
      SetUpOutput("t");
      WriteOutput(before.data(), before.size());
      if (c.printed) {
        PrintOutput("%s", text.c_str());
      } else {
        WriteOutput(text.data(), text.size());
      }
      const off_t whole = off_t((c.before + c.length) / kBlock * kBlock);
      if (SizeOf(1) != whole) {
        std::fprintf(stderr, "%lld bytes written, not the %lld of the full blocks",
                     static_cast<long long>(SizeOf(1)), static_cast<long long>(whole));
      }
      return int(EndOutput(0));
    });
    EXPECT_EQ(written.code, 0);
    EXPECT_EQ(written.err, "");
    EXPECT_TRUE(written.out == before + text)
        << "first difference at " << FirstDifference(written.out, before + text);
  }
}

// A message for standard error is formatted on the stack when it fits 4096
// bytes with its terminator, else on the heap. Just short of that edge, at
// it and one byte past it, the message arrives whole, and nothing is
// written past the stack's room (the sanitizer build reports a byte too
// many).
TEST(StandardError, MessagesAtTheEdgeOfTheFormattingRoomArriveWhole) {
  for (size_t length : {4094, 4095, 4096, 4097}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = char('a' + i % 26);
    const testrun::Outcome written = testrun::RunInFork([&] {
      SetUpOutput("t");
      PrintError("%s", text.c_str());
      return int(EndOutput(0));
    });
    EXPECT_EQ(written.code, 0);
    EXPECT_EQ(written.out, "");
    EXPECT_TRUE(written.err == text) << "first difference at " << FirstDifference(written.err, text);
  }
}

// What the terminal's other side gets until `size` bytes have come or none
// come for `ms` milliseconds. The terminal may hand over a line in parts
// (the text, then the CR LF it makes of LF).
std::string ReadUpTo(int master, size_t size, int ms) {
  std::string got;
  pollfd ready = {master, POLLIN, 0};
  char chunk[64];
  while (got.size() < size && poll(&ready, 1, ms) == 1) {
    const ssize_t n = read(master, chunk, std::min(sizeof chunk, size - got.size()));
    if (n <= 0) break;
    got.append(chunk, size_t(n));
  }
  return got;
}

// On a terminal each line is there as soon as it is printed.
TEST(StandardOutput, ATerminalGetsEveryLineAtOnce) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const int code = WithStandardHandles(terminal, testrun::kInherited, [&] {
    SetUpOutput("t");
    PrintOutput("one\n");
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return 10;
    if (ReadUpTo(master, 5, 5000) != "one\r\n") return 11;
    PrintOutput("two");
    if (poll(&ready, 1, 100) != 0) return 12;  // no line end yet
    WriteOutput(" and", 4);
    if (poll(&ready, 1, 100) != 0) return 12;
    WriteOutput(" three\nfo", 9);
    if (poll(&ready, 1, 5000) != 1) return 10;
    if (ReadUpTo(master, 17, 5000) != "two and three\r\nfo") return 11;
    if (poll(&ready, 1, 100) != 0) return 11;  // nothing more than that
    return int(EndOutput(0));
  });
  EXPECT_EQ(code, 0) << "10: the line did not come, 11: not the line, 12: a part line came";
  close(terminal);
  close(master);
}

// A failed write is the run's failure: one line names what happened and
// the code, and the code ends the run; nothing reaches a file that took the
// number of a closed handle.
TEST(StandardOutput, AFailedWriteEndsWithItsLineAndCode) {
  TempDir dir;
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const int readOnly = open("/dev/null", O_RDONLY);
  int noReader[2];
  ASSERT_EQ(pipe(noReader), 0);
  close(noReader[0]);
  const struct {
    const char* name;
    int out;
    bool reopen;  // a file opened after the set-up must not take the closed number
    ULONG code;
    const char* line;
  } cases[] = {
      {"full", full, false, ERROR_DISK_FULL,
       "t: cannot write the output: no space left on device (rc=112)\n"},
      {"read-only", readOnly, false, ERROR_INVALID_HANDLE,
       "t: cannot write the output: bad file descriptor (rc=6)\n"},
      {"closed", testrun::kClosed, true, ERROR_INVALID_HANDLE,
       "t: cannot write the output: standard output is not open for writing (rc=6)\n"},
      {"a pipe without its reader", noReader[1], false, ERROR_GEN_FAILURE,
       "t: cannot write the output: broken pipe (rc=31)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string errPath = dir.File("err");
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(err, 0);
    const std::string later = dir.File("later");
    const int code = WithStandardHandles(c.out, err, [&] {
      signal(SIGPIPE, SIG_IGN);
      SetUpOutput("t");
      if (c.reopen && open(later.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) <= 2) return 99;
      PrintOutput("a line\n");
      WriteStandardHandle(kStandardOutput, "direct\n", 7);
      FlushOutput();
      if (QueryOutputFailure() != c.code) return 98;
      return int(EndOutput(0));
    });
    close(err);
    EXPECT_EQ(code, int(c.code));
    EXPECT_EQ(ReadFile(errPath), c.line);
    if (c.reopen) {
      EXPECT_EQ(ReadFile(later), "");
    }
  }
  close(full);
  close(readOnly);
  close(noReader[1]);
}

// The cause of a failure is what the system said for the call that just
// failed, but only for that call's code: another code gets its own meaning.
TEST(FailureCause, NamesWhatTheSystemSaidForItsCode) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto openToWrite = [](const std::string& path) {
    HFILE file = 0;
    ULONG action = 0;
    const APIRET rc = DosOpen(path.c_str(), &file, &action, 0, FILE_NORMAL,
                              OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                              OPEN_SHARE_DENYWRITE | OPEN_ACCESS_WRITEONLY, nullptr);
    if (rc == NO_ERROR) {
      EXPECT_EQ(DosClose(file), NO_ERROR);
    }
    return rc;
  };
  const struct {
    const char* name;
    std::string path;  // opened for writing, which fails
    APIRET code;
    const char* cause;
  } cases[] = {
      {"a missing directory", dir.File("no/x"), ERROR_PATH_NOT_FOUND, "no such directory"},
      {"a directory", dir.path(), ERROR_ACCESS_DENIED, "is a directory"},
      // Refused before any system call: the directory's cause is not taken.
      {"a name too long", dir.path() + "/" + std::string(300, 'n'), ERROR_FILENAME_EXCED_RANGE,
       "file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openToWrite(c.path), c.code);
    EXPECT_STREQ(FailureCause(c.code), c.cause);
  }
  EXPECT_STREQ(FailureCause(ERROR_DISK_FULL), "no space left on device") << "the code's own";
  EXPECT_STREQ(FailureCause(ERROR_INVALID_PROCID), "unknown cause");
}

// ---------------------------------------------------------------- names

// The size of a name field: 260 bytes with the terminator.
constexpr size_t kNameSize = 260;

// Each range's first and last member next to the characters just outside
// it, the malformed forms of UTF-8, and valid characters on either side.
TEST(PrintableName, ShowsWellFormedUtf8AndReplacesEverythingThatCouldFoolATerminal) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"/usr/bin/bash -c", "/usr/bin/bash -c"},
      {"\x01|\x1f|\x20|\x7e|\x7f", "?|?| |~|?"},                  // C0, blank, tilde, DEL
      {"\xc2\x80|\xc2\x9f|\xc2\xa0", "?|?|\xc2\xa0"},              // C1, no-break space
      {"\xd8\x9b|\xd8\x9c|\xd8\x9d", "\xd8\x9b|?|\xd8\x9d"},       // U+061B-U+061D
      {"\xe2\x80\x8a|\xe2\x80\x8b|\xe2\x80\x8f|\xe2\x80\x90", "\xe2\x80\x8a|?|?|\xe2\x80\x90"},
      {"\xe2\x80\xa7|\xe2\x80\xa8|\xe2\x80\xae|\xe2\x80\xaf", "\xe2\x80\xa7|?|?|\xe2\x80\xaf"},
      {"\xe2\x81\x9f|\xe2\x81\xa0|\xe2\x81\xa9|\xe2\x81\xaa", "\xe2\x81\x9f|?|?|?"},
      {"\xef\xbb\xbe|\xef\xbb\xbf|\xef\xbc\x80", "\xef\xbb\xbe|?|\xef\xbc\x80"},  // U+FEFF
      {"rtl\xe2\x80\xaegnp.exe", "rtl?gnp.exe"},
      // Overlong forms: one '?' per byte.
      {"\xc0\x80|\xc1\xbf|\xe0\x80\xaf|\xe0\x9f\xbf|\xf0\x8f\xbf\xbf", "??|??|???|???|????"},
      {"\xc2\x80\xdf\xbf|\xe0\xa0\x80|\xf0\x90\x80\x80", "?\xdf\xbf|\xe0\xa0\x80|\xf0\x90\x80\x80"},
      // Surrogates, and the characters around them.
      {"\xed\x9f\xbf|\xed\xa0\x80|\xed\xbf\xbf|\xee\x80\x80", "\xed\x9f\xbf|???|???|\xee\x80\x80"},
      // Above U+10FFFF, and bytes that never occur.
      {"\xf4\x8f\xbf\xbf|\xf4\x90\x80\x80|\xf5\x80\x80\x80", "\xf4\x8f\xbf\xbf|????|????"},
      {"\xf8\x88\x80\x80\x80|\xfe|\xff", "?????|?|?"},
      // Truncated sequences: at the end, before ASCII, before a valid character.
      {"\xe2\x82", "??"},
      {"\xf0\x9f\x98|\xe2\x82" "a|\xc3", "???|??a|?"},
      {"\xe2\x82\xc3\xbc\xf0\x9f\x98\xc3\xa4", "??\xc3\xbc???\xc3\xa4"},
      // Stray continuation bytes.
      {"\x80|a\x80\xbf" "b|\xc3\xbc\xbf", "?|a??b|\xc3\xbc?"},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"", ""},
  };
  char out[kNameSize];
  for (const auto& c : cases) {
    PrintableName(c.text, out, sizeof(out));
    EXPECT_STREQ(out, c.shown) << c.text;
  }
}

// The UTF-8 form of `c`, a code point that is no surrogate.
std::string Utf8(uint32_t c) {
  if (c < 0x80) return std::string(1, char(c));
  if (c < 0x800) return {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
  if (c < 0x10000) {
    return {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
  }
  return {char(0xF0 | c >> 18), char(0x80 | (c >> 12 & 0x3F)), char(0x80 | (c >> 6 & 0x3F)),
          char(0x80 | (c & 0x3F))};
}

// Each kind of character that shows nothing, or moves or tags other text,
// with the characters just outside its range, which are shown: a path
// that holds them would look like another path.
TEST(PrintableName, ReplacesEveryFormatCharacterAndTheLineAndParagraphSeparators) {
  const struct {
    const char* kind;
    uint32_t first;
    uint32_t last;
  } cases[] = {
      {"soft hyphen", 0x00AD, 0x00AD},
      {"Arabic number signs", 0x0600, 0x0605},
      {"Arabic letter mark", 0x061C, 0x061C},
      {"Arabic end of ayah", 0x06DD, 0x06DD},
      {"Syriac abbreviation mark", 0x070F, 0x070F},
      {"Arabic pound and piastre marks above", 0x0890, 0x0891},
      {"Arabic disputed end of ayah", 0x08E2, 0x08E2},
      {"Mongolian vowel separator", 0x180E, 0x180E},
      {"zero width characters and directional marks", 0x200B, 0x200F},
      {"line and paragraph separators, embeddings and overrides", 0x2028, 0x202E},
      {"word joiner, invisible operators, isolates, deprecated controls", 0x2060, 0x206F},
      {"zero width no-break space", 0xFEFF, 0xFEFF},
      {"interlinear annotation", 0xFFF9, 0xFFFB},
      {"Kaithi number sign", 0x110BD, 0x110BD},
      {"Kaithi number sign above", 0x110CD, 0x110CD},
      {"Egyptian hieroglyph format controls", 0x13430, 0x1343F},
      {"shorthand format controls", 0x1BCA0, 0x1BCA3},
      {"musical beams, ties, slurs and phrases", 0x1D173, 0x1D17A},
      {"language tag", 0xE0001, 0xE0001},
      {"tag characters", 0xE0020, 0xE007F},
  };
  char out[kNameSize];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    for (uint32_t hidden = c.first; hidden <= c.last; ++hidden) {
      const std::string text = "/usr/" + Utf8(hidden) + "bin";
      PrintableName(text.c_str(), out, sizeof(out));
      EXPECT_STREQ(out, "/usr/?bin") << std::hex << "U+" << hidden;
    }
    for (uint32_t shown : {c.first - 1, c.last + 1}) {
      const std::string text = "/usr/" + Utf8(shown) + "bin";
      PrintableName(text.c_str(), out, sizeof(out));
      EXPECT_EQ(std::string(out), text) << std::hex << "U+" << shown;
    }
  }
}

// The program's table and the rule's model, which the other tests and the
// fuzz target compare with, agree on every character.
TEST(PrintableName, TheTableAndTheModelAgreeOnEveryCharacter) {
  constexpr uint32_t kReplacementChar = '?';  // shown as itself
  char out[8];
  std::vector<uint32_t> differing;
  for (uint32_t c = 1; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == kReplacementChar) continue;
    PrintableName(Utf8(c).c_str(), out, sizeof(out));
    const bool hidden = std::strcmp(out, "?") == 0;
    if (hidden != printable::IsHidden(c)) differing.push_back(c);
  }
  EXPECT_TRUE(differing.empty()) << differing.size() << " differ, the first U+" << std::hex
                                 << differing.front();
}

// Every replacement is one byte for one or more, so a name of a whole field
// fits a field-sized buffer whatever it holds.
TEST(PrintableName, NeverGrowsAndCutsOnlyBetweenCharacters) {
  char out[kNameSize];
  const std::string bad(kNameSize - 1, '\xff');
  PrintableName(bad.c_str(), out, sizeof(out));
  EXPECT_EQ(std::string(out), std::string(kNameSize - 1, '?'));
  std::string euros;
  while (euros.size() + 3 < kNameSize) euros += "\xe2\x82\xac";
  PrintableName(euros.c_str(), out, sizeof(out));
  EXPECT_EQ(std::string(out), euros);

  char small[4] = {'x', 'x', 'x', 'x'};
  PrintableName("abcdef", small, sizeof(small));
  EXPECT_STREQ(small, "abc");
  PrintableName("a\xc3\xbc\xc3\xbc", small, sizeof(small));
  EXPECT_STREQ(small, "a\xc3\xbc");
  PrintableName("ab\xe2\x82\xac", small, sizeof(small));
  EXPECT_STREQ(small, "ab") << "a character that does not fit is left out whole";
  PrintableName("abc", small, 1);
  EXPECT_STREQ(small, "");
  PrintableName(nullptr, small, sizeof(small));
  EXPECT_STREQ(small, "");
}

// The shortcut for plain ASCII gives what the rule gives, beside every
// other byte and wherever the buffer ends; the result's length is returned.
TEST(PrintableName, PlainAsciiBesideAnyByteFollowsTheRule) {
  for (int byte = 1; byte < 256; ++byte) {
    const std::string text = " ~" + std::string(1, char(byte)) + "~ \xc3\xa4z";
    SCOPED_TRACE(byte);
    for (size_t room = 1; room <= text.size() + 1; ++room) {
      std::string fitting;
      for (const std::string& piece : printable::ShownPieces(text)) {
        if (fitting.size() + piece.size() >= room) break;
        fitting += piece;
      }
      std::vector<char> out(room, 'x');
      const size_t length = PrintableName(text.c_str(), out.data(), room);
      EXPECT_EQ(std::string(out.data()), fitting) << room;
      EXPECT_EQ(length, fitting.size()) << room;
    }
  }
}

// ---------------------------------------------------------------- code page 850

// What WriteCodePage850 wrote to standard error (a file), or a note of
// what went wrong.
std::string WrittenAsUtf8(const std::string& text) {
  TempDir dir;
  const int err = open(dir.File("err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (err < 0) return "<no file>";
  const int code = WithStandardHandles(err, err, [&] {
    WriteCodePage850(kStandardError, text.data(), text.size());
    return 0;
  });
  close(err);
  return code == 0 ? ReadFile(dir.File("err")) : "<failed>";
}

// Every byte from 0x80 up against iconv's code page 850; CR LF becomes LF,
// and only a CR that an LF follows goes.
TEST(CodePage850, EveryByteBecomesItsUtf8CharacterAndEveryCrLfAnLf) {
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += char(b);
  iconv_t cd = iconv_open("UTF-8", "CP850");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char converted[512];
  char* in = high.data();
  size_t inLeft = high.size();
  char* at = converted;
  size_t outLeft = sizeof converted;
  ASSERT_NE(iconv(cd, &in, &inLeft, &at, &outLeft), size_t(-1));
  iconv_close(cd);
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"the upper half", high, std::string(converted, at)},
      {"ASCII", "PID  type\tprogram ~", "PID  type\tprogram ~"},
      {"line ends", "a\r\nb\r\n", "a\nb\n"},
      {"a CR alone", "a\rb\r", "a\rb\r"},
      {"CR CR LF", "a\r\r\n", "a\r\n"},
      {"LF CR", "a\n\rb", "a\n\rb"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrittenAsUtf8(c.text), c.written) << c.name;
  }
}

// A text longer than one piece arrives whole, also with its CR LF split
// between two pieces.
TEST(CodePage850, ALongTextArrivesWholeWhereverItsLineEndsFall) {
  for (size_t crAt : {kCodePage850Piece - 2, kCodePage850Piece - 1, kCodePage850Piece}) {
    SCOPED_TRACE(crAt);
    std::string text(2 * kCodePage850Piece + 100, 'x');
    text[7] = '\x81';  // becomes two bytes
    text.replace(crAt, 2, "\r\n");
    std::string expected(text);
    expected.replace(7, 1, "\xC3\xBC");
    expected.erase(crAt + 1, 1);  // the CR, one byte later for the letter's two
    const std::string written = WrittenAsUtf8(text);
    EXPECT_TRUE(written == expected)
        << "first difference at " << FirstDifference(written, expected);
  }
}

}  // namespace
