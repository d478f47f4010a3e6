// SPDX-License-Identifier: MIT
// The tools beneath the layer: the ASCII case fold and the comparisons made
// with it, the bounded length and the file-name part of a path. The bounded
// ones are handed texts that lie at the very end of blocks of their own
// size: a read past the limit is a read past the block, which the sanitizer
// build reports.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base.h"

using namespace denlo;

namespace {

// A block of exactly the bytes of `bytes`, with no terminator behind them.
std::unique_ptr<char[]> ExactBlock(const std::string& bytes) {
  std::unique_ptr<char[]> block(new char[bytes.size()]);
  bytes.copy(block.get(), bytes.size());
  return block;
}

TEST(AsciiCase, FoldsTheAsciiLettersAndNoOtherByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = char(byte);
    const bool upper = byte >= 'A' && byte <= 'Z';
    const bool lower = byte >= 'a' && byte <= 'z';
    SCOPED_TRACE(byte);
    EXPECT_EQ(base::FoldAscii(c), lower ? char(byte - 32) : c);
    EXPECT_EQ(base::LowerAscii(c), upper ? char(byte + 32) : c);
    EXPECT_EQ(base::IsAsciiLetter(c), upper || lower);
  }
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"DosCalls", "DOSCALLS", true}, {"veltraks_pstat", "VELTRAKS_PSTAT", true},
      {"", "", true},                 {"abc", "abd", false},
      {"abc", "ab", false},           {"ab", "abc", false},
      {"[", "{", false},              {"@", "`", false},  // one bit apart, no letters
      {"\xe4", "\xc4", false},        {"\xe4", "\xe4", true},  // bytes from 0x80 up as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::SameIgnoringAsciiCase(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(BoundedLength, CountsUpToTheLimitAndReadsNothingPastIt) {
  const struct {
    std::string bytes;  // the whole block
    size_t limit;
    size_t length;
  } cases[] = {
      {"abcd", 4, 4}, {std::string("ab\0d", 4), 4, 2}, {std::string("\0", 1), 1, 0},
      {"abcd", 2, 2}, {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::BoundedLength(ExactBlock(c.bytes).get(), c.limit), c.length) << c.limit;
  }
  EXPECT_EQ(base::BoundedLength(nullptr, 0), 0u) << "a limit of 0 reads nothing";
}

// The drive part of two names, a name field that may fill its buffer, a
// part of a path compared with a word of the same length.
TEST(AsciiCase, ComparesTheFirstBytesUpToTheLimitOrBothTerminators) {
  const struct {
    std::string a;  // both whole blocks
    std::string b;
    size_t limit;
    bool same;
  } cases[] = {
      {"C:\\x", "c:\\y", 2, true},
      {"c:", "C:", 2, true},  // unterminated, the limit ends them
      {"abc", "ABD", 3, false},
      {std::string("ab\0", 3), std::string("AB\0", 3), 8, true},  // both ended early
      {std::string("ab\0", 3), "ABC", 3, false},
      {"ABC", std::string("ab\0", 3), 3, false},
      {"x", "y", 0, true},
      {"\xe4", "\xc4", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::SameIgnoringAsciiCase(ExactBlock(c.a).get(), ExactBlock(c.b).get(), c.limit),
              c.same)
        << c.a << " / " << c.b << " / " << c.limit;
  }
}

// The names of environment entries.
TEST(AsciiCase, TellsWhetherATextBeginsWithAPrefix) {
  const struct {
    std::string text;  // the whole block, terminator included
    const char* prefix;
    bool starts;
  } cases[] = {
      {std::string("Veltraks_Pstat=READ\0", 20), "VELTRAKS_PSTAT", true},
      {std::string("PATH\0", 5), "PATHEXT", false},  // the text ends first
      {std::string("PATHEXT\0", 8), "PATH", true},
      {std::string("\0", 1), "", true},
      {std::string("ab\0", 3), "", true},
      {std::string("[\0", 2), "{", false},
      {std::string("\xe4x\0", 3), "\xc4X", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::StartsIgnoringAsciiCase(ExactBlock(c.text).get(), c.prefix), c.starts)
        << c.text << " / " << c.prefix;
  }
}

// The name filter over a path field that may fill its buffer.
TEST(AsciiCase, FindsAPartWithinTheLimit) {
  const struct {
    std::string text;  // the whole block
    size_t limit;
    const char* part;
    bool holds;
  } cases[] = {
      {"/usr/bin/bash", 13, "BASH", true},
      {"/usr/bin/bash", 13, "SH.", false},
      {"/usr/bin/bash", 8, "BIN", true},
      {"/usr/bin/bash", 7, "BIN", false},  // the limit cuts the part off
      {std::string("/bin\0/sh", 8), 8, "SH", false},  // behind the terminator
      {"aab", 3, "AB", true},  // found after a false start
      {"ab", 2, "ABC", false},
      {"ab", 2, "", true},
      {std::string("\0", 1), 1, "", false},  // an empty text holds nothing
      {"\xe4", 1, "\xc4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ContainsIgnoringAsciiCase(ExactBlock(c.text).get(), c.limit, c.part), c.holds)
        << c.text << " / " << c.limit << " / " << c.part;
  }
}

TEST(FileNameOffset, StartsBehindTheLastSlashOfEitherKindWithinTheLimit) {
  const struct {
    std::string path;  // the whole block
    size_t limit;
    size_t offset;
  } cases[] = {
      {"C:\\OS2\\CMD.EXE", 14, 7},
      {"/usr/bin/bash", 13, 9},
      {"a\\b/c", 5, 4},
      {"a/b\\c", 5, 4},
      {"dir/", 4, 4},  // an empty name part
      {"name", 4, 0},
      {std::string("\0", 1), 1, 0},
      {"ab/cd/ef", 5, 3},  // a slash behind the limit does not count
      {std::string("ab\0/c", 5), 5, 0},  // nor one behind the terminator
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FileNameOffset(ExactBlock(c.path).get(), c.limit), c.offset) << c.path;
  }
}

}  // namespace
