// SPDX-License-Identifier: MIT
// The tools beneath the layer: the ASCII case fold and the bounded length.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base.h"

using namespace denlo;

namespace {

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

// The texts lie at the very end of blocks of their own size: a read past
// the limit is a read past the block, which the sanitizer build reports.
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
    std::unique_ptr<char[]> block(new char[c.bytes.size()]);
    c.bytes.copy(block.get(), c.bytes.size());
    EXPECT_EQ(base::BoundedLength(block.get(), c.limit), c.length) << c.limit;
  }
  EXPECT_EQ(base::BoundedLength(nullptr, 0), 0u) << "a limit of 0 reads nothing";
}

}  // namespace
