// SPDX-License-Identifier: MIT
// The message output: the set-up that picks the file, the numbered
// messages on standard output and standard error, their insertions, their
// letters in UTF-8 and the title before them.
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "captured_output.h"
#include "catalogue_texts.h"
#include "child_run.h"
#include "msg.h"
#include "os2test.h"
#include "system_language.h"

using namespace denlo::os2;
using namespace denlo::msg;

namespace {

using namespace cataloguetexts;

// The tail may not exceed the text's length: the subtraction is unsigned, would wrap to a huge
// count, and substr would then return the whole text. The callers pass 2, the length of the CR LF
// that ends a stored text.
std::string Cut(const std::string& text, size_t tail) { return text.substr(0, text.size() - tail); }

// A stored text as ShowMessage writes it: every CR LF as LF.
std::string Lf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR is dropped only when an LF follows directly; a lone CR and one that ends the text stay.
    // The length test stands before the look at the next character. "a\r\nb\r" becomes "a\nb\r".
    if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') out += text[i];
  }
  return out;
}

TEST(TrimBlanks, RemovesBlanksAndControlsAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"  deu  ", "deu"}, {"\t\r\n deu\x01\x1F ", "deu"}, {"a b", "a b"}, {"", ""},
      {"    ", ""},       {"x", "x"},                     {" \x80x\x7F ", "\x80x\x7F"},
  };
  for (const Case& c : cases) {
    // The trimming works in place, so each text is copied out of its constant into a writable
    // buffer that is long enough for the longest row.
    char text[32];
    std::strcpy(text, c.in);
    // The result must be the buffer's own start, not a pointer to the first kept character:
    // leading blanks are removed by moving the text down. The last row shows that 0x7F and bytes
    // from 0x80 up are no controls, even where char is signed.
    EXPECT_EQ(TrimBlanks(text), text);
    EXPECT_STREQ(text, c.out) << '"' << c.in << '"';
  }
  EXPECT_EQ(TrimBlanks(nullptr), nullptr);
}

// A run of the program's set-up with a German system underneath.
class Messages : public SystemLanguage {
 protected:
  // The base set-up comes first, as it maps the drive the system level file is written to.
  // Removing the variable keeps the tester's own environment from choosing the language.
  void SetUp() override {
    SystemLanguage::SetUp();
    // The mark stands at offset 46, so 47 bytes is the smallest file that carries it.
    WriteSysLevel(47, 'G');
    Os2TestSetSystemMessage0("J N A W I\r\n", true);
    unsetenv("DENLO_LANGUAGE");
  }
  // Each call builds a fresh record on the stack and passes the title's pointer on as it is, so
  // the title's characters have to live longer than this call.
  APIRET Init(const char* title = nullptr, const char* base = "denlo") {
    MessageSetup setup = {nullptr, title, nullptr, base, "DENLO_LANGUAGE"};
    return InitMessages(&setup);
  }
};

TEST_F(Messages, TheLanguageVariableChoosesTheFile) {
  // After trimming, a three-letter code goes into the file name with its case kept: "SVE" gives
  // denloSVE.msg, "sve" gives denlosve.msg. The three-letter codes "swe" and "xyz" end at English.
  // Two or four letters, an empty or blank value and no variable at all leave the choice to the
  // system, here German.
  struct Case {
    const char* variable;
    const char* value;  // nullptr: unset
    const char* file;
  } const cases[] = {
      {"DENLO_LANGUAGE", " deu ", "denlodeu.msg"},
      // Trimmed at each end: codes other than the system's German.
      {"DENLO_LANGUAGE", "\t  eng \r\n", "denloeng.msg"},
      {"DENLO_LANGUAGE", "   sve", "denlosve.msg"},
      {"DENLO_LANGUAGE", "SVE \t\n", "denloSVE.msg"},
      {"DENLO_LANGUAGE", "DEU", "denloDEU.msg"},
      {"DENLO_LANGUAGE", "SVE", "denloSVE.msg"},
      {"DENLO_LANGUAGE", "sve", "denlosve.msg"},
      {"denlo_Language", "SVE", "denloSVE.msg"},
      {"DENLO_LANGUAGE", "swe", "denloeng.msg"},
      {"DENLO_LANGUAGE", "xyz", "denloeng.msg"},
      {"DENLO_LANGUAGE", "en", "denlodeu.msg"},  // ignored: the system's language
      {"DENLO_LANGUAGE", " engl ", "denlodeu.msg"},
      {"DENLO_LANGUAGE", "", "denlodeu.msg"},
      {"DENLO_LANGUAGE", "   ", "denlodeu.msg"},
      {"DENLO_LANGUAGE", nullptr, "denlodeu.msg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    // The state is the run's; each case runs in a child process of its own.
    const testrun::Outcome chosen = testrun::RunInFork([&] {
      // Set in the child, the variable vanishes with it; otherwise "denlo_Language" would still
      // stand in the environment for the rows after it.
      if (c.value != nullptr) setenv(c.variable, c.value, 1);
      const bool ok = Init() == NO_ERROR && std::strcmp(GetMessageFileName(), c.file) == 0;
      if (!ok) std::fprintf(stderr, "got %s\n", GetMessageFileName());
      return ok ? 0 : 1;
    });
    EXPECT_EQ(chosen.code, 0) << testrun::Describe(chosen);
  }
}

TEST_F(Messages, ASecondSetUpChangesNothing) {
  setenv("DENLO_LANGUAGE", "SVE", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  // A set-up that read the variable again would now choose denlodeu.msg; the second call reports
  // success and keeps the first choice.
  setenv("DENLO_LANGUAGE", "deu", 1);
  EXPECT_EQ(Init(), NO_ERROR);
  EXPECT_STREQ(GetMessageFileName(), "denloSVE.msg");
}

TEST_F(Messages, ASetUpWithoutBaseNameFailsAndMessagesSayNotInitialized) {
  EXPECT_EQ(InitMessages(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Init(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // The base name and the three-letter language share the eight characters before the dot: "denlo"
  // and "deu" make 8, "denlox" and "deu" would make 9.
  EXPECT_EQ(Init(nullptr, "denlox"), ERROR_INVALID_PARAMETER) << "six characters overfill 8.3";
  testrun::CapturedOutput s;
  // Without a set-up the result is 1 whatever code was passed, 0 and 87 alike, and the notice goes
  // to standard output even for the code that would otherwise choose standard error.
  EXPECT_EQ(ShowMessage(1, 0), 1u);
  EXPECT_EQ(ShowMessage(3, 87), 1u);
  EXPECT_EQ(s.Out(), "internal error: message system not initialized.\n"
                     "internal error: message system not initialized.\n");
  EXPECT_EQ(s.Err(), "");
}

TEST_F(Messages, AFailedSetUpKeepsTheEnglishNameAndCanBeRetried) {
  // Four letters are a valid length, so this call gets as far as looking for files. The English
  // name, tried last, is the one that stays readable.
  EXPECT_EQ(Init(nullptr, "nope"), ERROR_MR_UN_ACC_MSGF);
  EXPECT_STREQ(GetMessageFileName(), "nopeeng.msg");
  {
    testrun::CapturedOutput s;
    EXPECT_EQ(ShowMessage(2, 0), 1u);
    EXPECT_EQ(s.Out(), "internal error: message system not initialized.\n");
  }
  // A failed set-up does not count as the run's one set-up: this call starts afresh and finds the
  // German file.
  EXPECT_EQ(Init(), NO_ERROR);
  EXPECT_STREQ(GetMessageFileName(), "denlodeu.msg");
}

TEST_F(Messages, CodeZeroGoesToStandardOutputWithoutTheFinalLineEnd) {
  setenv("DENLO_LANGUAGE", "eng", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  testrun::CapturedOutput s;
  EXPECT_EQ(ShowMessage(1, 0), 0u);
  EXPECT_EQ(ShowMessage(2, 0), 0u);
  Os2TestSetSystemMessage0("\r\n", true);
  ShowMessage(kSystemMessage, 0);  // nothing but the line end: nothing
  Os2TestSetSystemMessage0("x", true);
  ShowMessage(kSystemMessage, 0);  // shorter than a line end: kept
  // Each stored text loses its own last two characters, the CR LF, before the next message
  // follows, so the two texts and the "x" run together without a separator.
  EXPECT_EQ(s.Out(), Lf(Cut(RecordOf(1, 1).text, 2) + Cut(RecordOf(1, 2).text, 2)) + "x");
  EXPECT_EQ(s.Err(), "");
}

TEST_F(Messages, OtherCodesGoToStandardErrorWithTheFinalLineEnd) {
  setenv("DENLO_LANGUAGE", "eng", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  testrun::CapturedOutput s;
  EXPECT_EQ(ShowMessage(3, 87), 87u);
  EXPECT_EQ(ShowMessage(4, 8), 8u);
  EXPECT_EQ(ShowMessage(kSystemMessage, 2), 2u);
  EXPECT_EQ(ShowMessage(9, 5), 5u) << "a message the file lacks shows nothing";
  EXPECT_EQ(ShowMessage(3, 1), 1u);
  EXPECT_EQ(s.Out(), "");
  // The pieces stand in the order of the calls: texts 3 and 4, the system's text for code 2,
  // nothing for message 9, then text 3 again. The same text with code 87 or 1 shows that the code
  // picks the stream and the result, not the words.
  EXPECT_EQ(s.Err(), Lf(std::string(RecordOf(1, 3).text) + RecordOf(1, 4).text) +
                         "The file cannot be found.\n" + Lf(RecordOf(1, 3).text));
}

TEST_F(Messages, CataloguesLettersArriveAsUtf8) {
  ASSERT_EQ(Init(), NO_ERROR);  // German, from the system
  testrun::CapturedOutput s;
  ShowMessage(4, 8);
  EXPECT_EQ(s.Err(), "Fehler: nicht gen\xC3\xBCgend Hauptspeicher.\n");
}

TEST_F(Messages, SwedishLettersArriveAsUtf8) {
  setenv("DENLO_LANGUAGE", "SVE", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  testrun::CapturedOutput s;
  ShowMessage(1, 0);
  const std::string out = s.Out();
  // The literals are split behind the escape because a hex escape swallows every hex digit that
  // follows: in "\xA4det" the d and e would become part of the number.
  for (const char* word : {"tr\xC3\xA4" "det", "s\xC3\xB6" "knamn", "ing\xC3\xA5" "r"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word;
  }
}

// Every byte from 0x80 up, through the system's message 0, against iconv.
TEST_F(Messages, EveryCodePage850ByteBecomesItsUtf8Character) {
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  iconv_t cd = iconv_open("UTF-8", "CP850");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // The 128 characters need at most three bytes each in UTF-8, 384 together, so the buffer cannot
  // fill up.
  char out[512];
  char* in = high.data();
  size_t inLeft = high.size();
  char* at = out;
  size_t outLeft = sizeof out;
  ASSERT_NE(iconv(cd, &in, &inLeft, &at, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  // The conversion moves `at` past the last byte it wrote, so the text runs from the buffer's
  // start to there.
  const std::string expected(out, at);

  Os2TestSetSystemMessage0((high + "\r\n").c_str(), true);
  ASSERT_EQ(Init(), NO_ERROR);
  testrun::CapturedOutput s;
  EXPECT_EQ(ShowMessage(kSystemMessage, 0), 0u);
  EXPECT_EQ(s.Out(), expected);
}

TEST_F(Messages, InsertionsFillTheMarkersInTheirOrder) {
  ASSERT_EQ(Init(), NO_ERROR);
  struct Case {
    // Each row is shown with the same two insertions, "one" and "two". A marker's number picks the
    // insertion, not its place in the text, so "%2 then %1" gives "two then one".
    const char* text;
    const char* shown;
  } const cases[] = {
      {"%2 then %1\r\n", "two then one"},
      {"100% sure %1\r\n", "100% sure %1"},  // the count stops at "% "
      {"%0 then %1\r\n", "%0 then one"},      // a %0 counts on
  };
  for (const Case& c : cases) {
    Os2TestSetSystemMessage0(c.text, true);
    testrun::CapturedOutput s;
    ShowMessage(kSystemMessage, 0, "one", "two");
    EXPECT_EQ(s.Out(), c.shown);
  }
  Os2TestSetSystemMessage0("%9%1 %0\r\n", true);
  testrun::CapturedOutput s;
  // Nine insertions reach the highest single-digit marker: %9 takes "i", %1 takes "a", and %0
  // stays as it stands.
  ShowMessage(kSystemMessage, 0, "a", "b", "c", "d", "e", "f", "g", "h", "i");
  EXPECT_EQ(s.Out(), "ia %0");
}

TEST_F(Messages, ATooLongTextIsCutAtTheBuffer) {
  ASSERT_EQ(Init(), NO_ERROR);
  Os2TestSetSystemMessage0((std::string(3000, 'x') + "\r\n").c_str(), true);
  {
    testrun::CapturedOutput s;
    ShowMessage(kSystemMessage, 0);
    // The text is cut to 2048 bytes, which loses its CR LF, and code 0 still takes off the final
    // two bytes: 2048 - 2 = 2046.
    EXPECT_EQ(s.Out(), std::string(2046, 'x'));
  }
  {
    // The buffer full, a '%' in its last byte: the count reads nothing past it.
    Os2TestSetSystemMessage0((std::string(2047, 'x') + "%").c_str(), true);
    testrun::CapturedOutput s;
    ShowMessage(kSystemMessage, 0);
    EXPECT_EQ(s.Out(), std::string(2046, 'x'));
  }
  Os2TestSetSystemMessage0("<%1>\r\n", true);
  const std::string wide(3000, 'y');
  testrun::CapturedOutput s;
  ShowMessage(kSystemMessage, 0, wide.c_str());
  EXPECT_EQ(s.Out(), "<" + std::string(2045, 'y')) << "2048 bytes less the final two";
}

TEST_F(Messages, ATitleGoesToStandardOutputBeforeEveryMessage) {
  ASSERT_EQ(Init("A TITLE"), NO_ERROR);
  testrun::CapturedOutput s;
  ShowMessage(3, 87);
  ShowMessage(2, 0);
  // The title stands between one line end before and two after it, once for each message. It goes
  // to standard output even when the message itself, with code 87, goes to standard error.
  EXPECT_EQ(s.Out(), "\nA TITLE\n\n\nA TITLE\n\n" + Lf(Cut(RecordOf(0, 2).text, 2)));
  EXPECT_EQ(s.Err(), Lf(RecordOf(0, 3).text));
}

TEST_F(Messages, ATitleThatWouldOverfillItsBufferIsNotShown) {
  static std::string title;  // must outlive the run's set-up, in place
  // The room is reserved before the set-up takes the pointer: the later push_back then grows the
  // text where it stands, and the kept pointer sees the longer title without a second set-up.
  title.reserve(4096);
  title.assign(2041, 't');
  ASSERT_EQ(Init(title.c_str()), NO_ERROR);
  {
    testrun::CapturedOutput s;
    ShowMessage(3, 87);
    EXPECT_EQ(s.Out(), "\n" + title + "\n\n");
  }
  title.push_back('t');  // 2042
  testrun::CapturedOutput s;
  ShowMessage(3, 87);
  // 2041 characters are the longest title shown and 2042 the first left out. It is dropped whole,
  // not shortened, and the message still appears.
  EXPECT_EQ(s.Out(), "");
  EXPECT_EQ(s.Err(), Lf(RecordOf(0, 3).text));
}

}  // namespace
