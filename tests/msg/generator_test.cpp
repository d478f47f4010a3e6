// SPDX-License-Identifier: MIT
// The message generator: the area it builds from the sources, and the
// sources it rejects with the file and line.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_texts.h"
#include "child_run.h"
#include "cp850.h"
#include "test_files.h"

namespace {

using namespace testfiles;
using namespace cataloguetexts;

// What a test can see of one run: the exit code, the error text and whether area.cpp exists
// afterwards.
struct GeneratorRun {
  int status;
  std::string errors;
  bool wroteOutput;
};

// Runs the generator with the output path first and the sources after it, in the order given. The
// reason for a run that could not start is put in front of the error text, so a test that compares
// the errors shows it.
GeneratorRun RunGenerator(const std::string& dir, const std::vector<std::string>& sources) {
  const std::string output = dir + "/area.cpp";
  std::vector<std::string> argv = {DENLO_MSGGEN, output};
  argv.insert(argv.end(), sources.begin(), sources.end());
  const testrun::Outcome run = testrun::Run({argv, {}, dir});
  return {run.code, run.unstarted + run.err, access(output.c_str(), F_OK) == 0};
}

TEST(MessageGenerator, BuildsTheAreaFromTheThreeSources) {
  const TempDir temp;
  ASSERT_TRUE(temp.made());
  const std::string& dir = temp.path();
  const std::string src = DENLO_MSG_SOURCES;
  // The order of the sources is the order of the files in the area: German, English, Swedish.
  GeneratorRun run = RunGenerator(dir, {src + "/deu.txt", src + "/eng.txt", src + "/sve.txt"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_NE(ReadFile(dir + "/area.cpp").find("MessageCatalogue[2418]"), std::string::npos);
}

TEST(MessageGenerator, RejectsASourceItCannotEncodeNamingFileAndLine) {
  struct Case {
    std::string source;
    const char* error;  // after "<path>:"
  } const cases[] = {
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|5 \xE2\x82\xAC\n",
       "4: error: character U+20AC is not in code page 850\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|a\n\nmessage 2 E\n|c\n",
       "6: error: message 1 is missing before message 2 (numbers run from 0 without gaps)\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|a\nmessage 1 I\n|b\nmessage 1 E\n|c\n",
       "7: error: duplicate message 1 (first at line 5)\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 X\n|a\n", "3: error: bad type letter \"X\" (I or E)\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|tab\there\n",
       "4: error: control character U+0009 in a text\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|bad \xC3\n", "4: error: text is not valid UTF-8\n"},
      // Each file holds the messages 0 to 4, and no text holds a marker.
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|a\nmessage 1 I\n|b\nmessage 2 I\n|c\n"
       "message 3 E\n|d\n",
       " error: message 4 is missing (a source holds the messages 0 to 4)\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 5 E\n|f\n", "3: error: bad message number \"5\" (0 to 4)\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|a\n|100% sure, %9 left\n",
       "5: error: insertion marker \"%9\" in a text (texts hold none)\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|%0\n",
       "4: error: insertion marker \"%0\" in a text (texts hold none)\n"},
      // The stored layout's bounds, and lines that belong to no message.
      {"file ABCDEFGHI.MSG\n", "1: error: file name \"ABCDEFGHI.MSG\" must have 1 to 12 characters\n"},
      {"file bad.msg\n", "1: error: file name \"bad.msg\" must be upper-case ASCII\n"},
      {"file BAD.MSG\ncomponent BADX\n", "2: error: component id \"BADX\" must be 3 ASCII characters\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|" + std::string(2046, 'x') + "\n",
       "4: error: message 0 is longer than 2047 bytes\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\nmessage 1 I\n|b\n", "3: error: message 0 has no text\n"},
      {"file BAD.MSG\ncomponent BAD\nmessage 0 I\n|a\r\n",
       "4: error: carriage return in the source (save it with LF line ends; CR LF is added to "
       "every text line)\n"},
      {"file BAD.MSG\ncomponent BAD\n|a\n", "3: error: text line before the first \"message\" line\n"},
      {std::string("file BAD.MSG\ncomponent BAD\nmessage 0 I\n|a\0b\n", 44),
       " error: the source holds a zero byte\n"},
      {"file BAD.MSG\nfile BAD.MSG\n", "2: error: \"file\" is given twice\n"},
      {"component BAD\nmessage 0 I\n|a\n", " error: a source needs \"file\" and \"component\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A new directory for each case, so that an output found afterwards can only come from this
    // run.
    const TempDir temp;
    ASSERT_TRUE(temp.made());
    const std::string& dir = temp.path();
    std::string path = dir + "/bad.txt";
    WriteFile(path, c.source);
    GeneratorRun run = RunGenerator(dir, {path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, path + ":" + c.error);
    EXPECT_FALSE(run.wroteOutput) << "a failed run leaves no output";
  }
}

// A source of the five messages, each the one line `text`.
std::string FiveMessages(const std::string& name, const std::string& text) {
  // The generator wants the messages 0 to 4 without gaps, so a test of a single text still has to
  // supply all five. The bar starts a text line and is not part of the text.
  std::string source = "file " + name + "\ncomponent DEN\n";
  for (int m = 0; m < 5; ++m) source += "message " + std::to_string(m) + " I\n|" + text + "\n";
  return source;
}

// Bytes 0x80 to 0xFF, written as UTF-8 in the source, stored as themselves.
TEST(MessageGenerator, StoresEveryCodePage850CharacterAsItsByte) {
  std::string text;
  for (unsigned cp : denlo::base::kCp850High) {
    // Two UTF-8 bytes reach up to U+07FF: U+00FC, for example, becomes C3 BC.
    if (cp < 0x800) {
      text += {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
    } else {
      // Three bytes for the rest, such as the line drawing characters: U+2500 becomes E2 94 80. No
      // character of this code page needs four.
      text += {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
    }
  }
  const TempDir temp;
  ASSERT_TRUE(temp.made());
  const std::string& dir = temp.path();
  WriteFile(dir + "/high.txt", FiveMessages("HIGH.MSG", text));
  GeneratorRun run = RunGenerator(dir, {dir + "/high.txt"});
  ASSERT_EQ(run.status, 0) << run.errors;
  // The generated bytes of message 0, after its comment line.
  const std::string out = ReadFile(dir + "/area.cpp");
  // The search starts after the comment line, so that nothing in the comment is read as data. If
  // the comment is not found, both searches give npos and the assertion below reports it.
  const size_t start = out.find('\n', out.find("HIGH.MSG message 0"));
  const size_t end = out.find("//", start);
  ASSERT_NE(start, std::string::npos);
  Bytes stored;
  // Collects each hex byte up to the next comment. A search that finds nothing gives npos, which
  // is not below end, so the loop also stops at the end of the output.
  for (size_t at = out.find("0x", start); at < end; at = out.find("0x", at + 2)) {
    stored.push_back(static_cast<unsigned char>(std::strtoul(out.c_str() + at, nullptr, 16)));
  }
  // The length is 131: the type letter, 128 characters and CR LF.
  Bytes expected = {0, 0, 128 + 3, 0, 'I'};  // number, length, type
  for (unsigned b = 0x80; b <= 0xFF; ++b) expected.push_back(static_cast<unsigned char>(b));
  expected.push_back('\r');
  expected.push_back('\n');
  EXPECT_EQ(stored, expected);
}

TEST(MessageGenerator, RejectsSourcesThatShareAFileNameOrOverfillTheArea) {
  const TempDir temp;
  ASSERT_TRUE(temp.made());
  const std::string& dir = temp.path();
  WriteFile(dir + "/a.txt", FiveMessages("SAME.MSG", "a"));
  WriteFile(dir + "/b.txt", FiveMessages("SAME.MSG", "b"));
  GeneratorRun run = RunGenerator(dir, {dir + "/a.txt", dir + "/b.txt"});
  EXPECT_EQ(run.status, 1);
  // The complaint names the second source, at its "file" line, and points back to the first one
  // that took the name.
  EXPECT_EQ(run.errors, dir + "/b.txt:1: error: file name SAME.MSG is already used by " + dir +
                            "/a.txt\n");
  // Every offset is 16 bits: eight files of long texts do not fit, six do.
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(dir + "/s" + std::to_string(i) + ".txt");
    // 2045 letters and CR LF make 2047 bytes, the longest text allowed, so each file adds 5 * 2052
    // bytes of records and 338 of tables. With the 50 bytes before them, eight files come to 84834
    // bytes and six to 63638, on either side of 65536.
    WriteFile(sources.back(), FiveMessages("F" + std::to_string(i) + ".MSG", std::string(2045, 'x')));
  }
  run = RunGenerator(dir, sources);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, dir + "/area.cpp: error: the messages need more than 65536 bytes\n");
  EXPECT_FALSE(run.wroteOutput);
  // The run that succeeds comes last: it writes area.cpp into the same directory, where the check
  // for a missing output would find it.
  sources.resize(6);
  EXPECT_EQ(RunGenerator(dir, sources).status, 0);
}

}  // namespace
