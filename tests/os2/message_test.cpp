// SPDX-License-Identifier: MIT
// The layer's message retrieval (DosTrueGetMessage, DosGetMessage) over the
// program's catalogue, over damaged copies of it and over the system's
// message file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_texts.h"
#include "msg.h"
#include "os2test.h"

using namespace denlo::os2;
using namespace denlo::msg;

namespace {

using namespace cataloguetexts;

// Fetches messages through DosTrueGetMessage and DosGetMessage and compares the return code, the
// text and the length. Get calls with an explicit area and a buffer that has guard bytes behind
// it, and returns what the call left as a Fetched. Catalogue goes through DosGetMessage, which
// takes no area. Tests of damage copy MessageCatalogue into a Bytes, change it with AreaWithText,
// Poke16 or Poke32, and pass the copy to Get, so the catalogue itself stays as it is for the next
// test.
struct Fetched {
  APIRET rc;
  std::string text;  // up to the first zero, never past the buffer
  ULONG length;
  bool guardIntact;  // nothing written past the buffer
};

// Not zero, so that a terminator written one byte past the buffer shows as well as a letter would.
constexpr char kGuard = '\x5A';

// The first `size` bytes are zeroed and the 64 behind them keep the guard. A size of 0 works too:
// the whole vector is then guard and the text comes back empty.
Fetched Get(const void* area, const char* name, ULONG number,
            const std::vector<const char*>& insertions = {}, ULONG size = 2048) {
  std::vector<char> buffer(size + 64, kGuard);
  std::memset(buffer.data(), 0, size);
  std::vector<PCHAR> table;
  for (const char* s : insertions) table.push_back(const_cast<PCHAR>(s));
  // A value larger than the buffers used here, so that a call that stores no length fails the
  // checks on it, also where a code other than NO_ERROR is answered.
  ULONG length = 0xDEAD;
  APIRET rc = DosTrueGetMessage(area, table.empty() ? nullptr : table.data(),
                                static_cast<ULONG>(table.size()), buffer.data(), size, number,
                                name, &length);
  // A text that fills the buffer has no zero behind it, so the scan must stop at `size` as well.
  size_t used = 0;
  while (used < size && buffer[used] != '\0') ++used;
  bool intact = true;
  for (size_t i = size; i < buffer.size(); ++i) intact = intact && buffer[i] == kGuard;
  return {rc, std::string(buffer.data(), used), length, intact};
}

// The text is taken by the returned length, not up to a zero. A failure becomes a text such as "rc
// 2", so a failed comparison prints the code.
std::string Catalogue(const char* name, ULONG number, ULONG size = 2048) {
  std::vector<char> buffer(size, '\0');
  ULONG length = 0;
  APIRET rc = DosGetMessage(nullptr, 0, buffer.data(), size, number, name, &length);
  return rc == NO_ERROR ? std::string(buffer.data(), length) : "rc " + std::to_string(rc);
}

TEST(MessageRetrieval, FindsTheCatalogueFilesInAnyLetterCase) {
  for (const char* name : {"DENLODEU.MSG", "denlodeu.msg", "DenLoDeU.mSg"}) {
    EXPECT_EQ(Catalogue(name, 0), "J N A W I\r\n") << name;
  }
  EXPECT_EQ(Catalogue("denloeng.msg", 4), "error: not enough  memory.\r\n");
  EXPECT_EQ(Catalogue("Denlosve.msg", 3), RecordOf(2, 3).text);
  EXPECT_EQ(Catalogue("denlodeu.msg", 1), RecordOf(0, 1).text) << "no type letter, no prefix";
  // Either side may hold lower case, and the fold covers the whole alphabet.
  Bytes area(MessageCatalogue, MessageCatalogue + kAreaSize);
  // All 13 bytes of the name field are replaced, so nothing of the former name stays behind the
  // new one. The letters a and z are the two ends of the range to fold.
  std::memcpy(area.data() + 0x3E, "az.msg\0\0\0\0\0\0\0", 13);
  EXPECT_EQ(Get(area.data(), "AZ.MSG", 0).text, "J N A W I\r\n");
}

TEST(MessageRetrieval, AnswersUnknownNumbersAndFilesWithCodes) {
  // A file that is found but lacks the number has a code of its own, apart from the one for a name
  // that matches no file.
  EXPECT_EQ(Get(MessageCatalogue, "DENLODEU.MSG", 5).rc, ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(Get(MessageCatalogue, "DENLOENG.MSG", 0xFFFF).rc, ERROR_MR_MID_NOT_FOUND);
  for (const char* name : {"denloswe.msg", "DENLODEU.MS", "DENLODEU.MSGX", "", "OSO001"}) {
    EXPECT_EQ(Get(MessageCatalogue, name, 0).rc, ERROR_MR_UN_ACC_MSGF) << name;
  }
  EXPECT_EQ(Get(nullptr, "DENLODEU.MSG", 0).rc, ERROR_MR_UN_ACC_MSGF) << "no area";
}

TEST(MessageRetrieval, RejectsMissingAddressesAndTooManyInsertions) {
  char buffer[32];
  ULONG length = 0;
  PCHAR ten[10] = {};
  char a[] = "a";
  // All ten entries are valid, so only the count can be the reason for the refusal.
  for (PCHAR& p : ten) p = a;
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, ten, 10, buffer, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 1, buffer, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  PCHAR holes[2] = {a, nullptr};
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, holes, 2, buffer, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 0, nullptr, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 0, buffer, 32, 0, nullptr, &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 0, buffer, 32, 0, "DENLOENG.MSG", nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, ten, 9, buffer, 32, 0, "DENLOENG.MSG", &length),
            NO_ERROR) << "nine insertions are allowed";
}

// A copy of the catalogue whose English message 3 is `text`.
Bytes AreaWithText(const std::string& text) {
  Bytes area(MessageCatalogue, MessageCatalogue + kAreaSize);
  const Record& r = RecordOf(1, 3);
  // The record's length counts the type letter, hence the 1. A longer text would run over the
  // bytes behind this record.
  if (text.size() > r.length - 1) std::abort();
  // The length is stored low byte first and counts the type letter: "<%1>\r\n" has 6 bytes and
  // gives 7. With the high byte set to 0, a text may have at most 254 bytes.
  area[r.offset + 2] = static_cast<unsigned char>(text.size() + 1);
  area[r.offset + 3] = 0;
  // Two bytes of number, two of length and the type letter come before the text. The type letter
  // is left as it was.
  std::memcpy(area.data() + r.offset + 5, text.data(), text.size());
  return area;
}

TEST(MessageRetrieval, FillsMarkersFromTheTableAndLeavesTheOthers) {
  // Only %1 to %9 with an entry in the table are replaced, and a marker may occur twice: with
  // "ab", "%1%1" gives "abab". Inserted text is not searched again, so "%1 %2" with "%2" and "x"
  // gives "%2 x", not "x x".
  struct Case {
    const char* text;
    std::vector<const char*> insertions;
    const char* expected;
  } const cases[] = {
      {"%2 then %1\r\n", {"one", "two"}, "two then one\r\n"},
      {"%2 then %1\r\n", {}, "%2 then %1\r\n"},
      {"%2 then %1\r\n", {"one"}, "%2 then one\r\n"},
      {"%0 %% %x %1%1 %", {"ab"}, "%0 %% %x abab %"},
      {"<%9>", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "<9>"},
      {"%1 %2", {"%2", "x"}, "%2 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes area = AreaWithText(c.text);
    Fetched f = Get(area.data(), "denloeng.msg", 3, c.insertions);
    EXPECT_EQ(f.rc, NO_ERROR);
    EXPECT_EQ(f.text, c.expected);
    EXPECT_EQ(f.length, std::strlen(c.expected));
  }
  // A '%' that ends the text is no marker, whatever byte follows the text.
  Bytes area = AreaWithText("100%1");
  // The '1' still lies in the area right behind the shortened text. A look past the end would take
  // it for a marker and give "100x".
  area[RecordOf(1, 3).offset + 2] = 5;  // the type letter and "100%"
  EXPECT_EQ(Get(area.data(), "denloeng.msg", 3, {"x"}).text, "100%");
}

TEST(MessageRetrieval, ATextThatDoesNotFitFillsTheBufferAndNothingPastIt) {
  const std::string help = RecordOf(1, 1).text;  // 263 bytes
  Fetched cut = Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 100);
  EXPECT_EQ(cut.rc, ERROR_MR_MSG_TOO_LONG);
  EXPECT_EQ(cut.text, help.substr(0, 100));
  EXPECT_EQ(cut.length, 100u);
  EXPECT_TRUE(cut.guardIntact);
  // No room for a terminator is needed: 263 bytes fit a buffer of 263, and 262 is one too few.
  Fetched exact = Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 263);
  EXPECT_EQ(exact.rc, NO_ERROR);
  EXPECT_EQ(exact.text, help);
  EXPECT_TRUE(exact.guardIntact);
  EXPECT_EQ(Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 262).rc, ERROR_MR_MSG_TOO_LONG);
  EXPECT_EQ(Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 0).rc, ERROR_MR_MSG_TOO_LONG);

  Bytes area = AreaWithText("<%1>\r\n");
  const std::string wide(300, 'w');
  // The limit holds for the text after insertion: the 6 bytes stored would fit into 50, but the
  // 300 inserted do not. One '<' and 49 letters fill the buffer.
  Fetched grown = Get(area.data(), "DENLOENG.MSG", 3, {wide.c_str()}, 50);
  EXPECT_EQ(grown.rc, ERROR_MR_MSG_TOO_LONG);
  EXPECT_EQ(grown.text, "<" + std::string(49, 'w'));
  EXPECT_TRUE(grown.guardIntact);
}

TEST(MessageRetrieval, ServesTheSystemMessageFile) {
  setenv("LANG", "de_DE.UTF-8", 1);
  // LC_ALL and LC_MESSAGES take precedence over LANG, so a value from the caller's environment
  // would hide the one set here.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(Get(MessageCatalogue, "OSO001.MSG", 0).text, "J N A W I\r\n");
  EXPECT_EQ(Get(nullptr, "oso001.msg", 0).text, "J N A W I\r\n") << "needs no area";
  // Every code the layer and the program produce, from the layer's own list.
  for (APIRET code : kReturnCodes) {
    if (code == NO_ERROR) continue;  // message 0: the answer letters
    Fetched f = Get(nullptr, "OSO001.MSG", code);
    EXPECT_EQ(f.rc, NO_ERROR) << code;
    // Ends the test here on a short text, since the substr below would otherwise start before its
    // beginning.
    ASSERT_GT(f.text.size(), 2u) << code;
    EXPECT_EQ(f.text.substr(f.text.size() - 2), "\r\n") << code;
    EXPECT_EQ(f.text.find('%'), std::string::npos) << code << ": no marker to fill";
  }
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 2).text, "The file cannot be found.\r\n");
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 1).rc, ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(Get(nullptr, "OSO002.MSG", 2).rc, ERROR_MR_UN_ACC_MSGF);

  // The text set here comes back as it stands, with no line end added. With no text set, number 0
  // counts as not found.
  Os2TestSetSystemMessage0("T N A P I", true);
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 0).text, "T N A P I");
  Os2TestSetSystemMessage0(nullptr, false);
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 0).rc, ERROR_MR_MID_NOT_FOUND);
  // Ends the replacement above, so that message 0 is taken from the locale again.
  Os2TestResetSystemLanguage();
  setenv("LANG", "C", 1);
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 0).text, "Y N A R I\r\n") << "follows the locale";
}

// Message 0 is made for each call, so calls on several threads at once
// each get the whole text.
TEST(MessageRetrieval, Message0OnSeveralThreadsAtOnce) {
  // The environment is set before the first thread starts, because setenv may not run while other
  // threads read it.
  setenv("LANG", "nl_NL.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // Sized before the threads start, so the references they hold stay valid. Each thread writes
  // only its own string.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::string& text : texts) {
    threads.emplace_back([&text] {
      // Stops at the first wrong answer, which leaves the string non-empty, so that answer is the
      // one reported.
      for (int i = 0; i < 200 && text.empty(); ++i) {
        Fetched f = Get(nullptr, "OSO001.MSG", 0);
        if (f.rc != NO_ERROR || f.text != "J N A H N\r\n") text = f.text + " rc " + std::to_string(f.rc);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "");
}

// Low byte first: 0x970 is stored as 70 09. Bits above the lower 16 are dropped.
void Poke16(Bytes* area, ULONG offset, ULONG value) {
  (*area)[offset] = static_cast<unsigned char>(value & 0xFF);
  (*area)[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void Poke32(Bytes* area, ULONG offset, ULONG value) {
  Poke16(area, offset, value & 0xFFFF);
  Poke16(area, offset + 2, value >> 16);
}

TEST(MessageRetrieval, AnswersADamagedAreaWithACode) {
  const ULONG german1 = RecordOf(0, 1).offset;
  // Each case breaks one field on the way to German message 1; those that damage the record itself
  // use its offset, the second argument. A size of 0x31 ends between the two bytes of the count at
  // 0x30. The count offset 0x01000030 has the right place, 0x30, in its lower 24 bits, so a reader
  // that drops the top byte would accept it.
  struct Case {
    const char* what;
    void (*damage)(Bytes*, ULONG);
  } const cases[] = {
      {"signature", [](Bytes* a, ULONG) { (*a)[1] = 'X'; }},
      {"size below the header", [](Bytes* a, ULONG) { Poke32(a, 0x2C, 0x2F); }},
      {"size cuts the file count", [](Bytes* a, ULONG) { Poke32(a, 0x2C, 0x31); }},
      {"file count offset past the end", [](Bytes* a, ULONG) { Poke32(a, 0x0E, 0xFFFFFFF0); }},
      {"file count offset beyond 24 bits", [](Bytes* a, ULONG) { Poke32(a, 0x0E, 0x01000030); }},
      {"file count huge", [](Bytes* a, ULONG) { Poke16(a, 0x30, 0xFFFF); }},
      {"entry past the end", [](Bytes* a, ULONG) { Poke16(a, 0x32, 0xFFFF); }},
      {"name without terminator", [](Bytes* a, ULONG) { std::memset(a->data() + 0x3E, 'A', 13); }},
      {"index past the end", [](Bytes* a, ULONG) { Poke16(a, 0x38, 0x970); }},
      {"record past the end", [](Bytes* a, ULONG) { Poke16(a, 0x3FB + 7, 0x970); }},
      {"length past the end", [](Bytes* a, ULONG r) { Poke16(a, r + 2, 0xFFFF); }},
      {"length zero", [](Bytes* a, ULONG r) { Poke16(a, r + 2, 0); }},
      {"record of another number", [](Bytes* a, ULONG r) { Poke16(a, r, 7); }},
      {"size smaller than the record", [](Bytes* a, ULONG r) { Poke32(a, 0x2C, r + 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes area(MessageCatalogue, MessageCatalogue + kAreaSize);
    c.damage(&area, german1);
    Fetched f = Get(area.data(), "DENLODEU.MSG", 1);
    EXPECT_EQ(f.rc, ERROR_MR_UN_ACC_MSGF);
    EXPECT_EQ(f.text, "");
    EXPECT_TRUE(f.guardIntact);
  }
  Bytes area(MessageCatalogue, MessageCatalogue + kAreaSize);
  // The 13 characters fill the field from 0x3E to 0x4A and leave no place for a zero. The name
  // asked for is the same 13 characters, so comparing the characters alone would find a match.
  std::memcpy(area.data() + 0x3E, "DENLODEU.MSGX", 13);
  EXPECT_EQ(Get(area.data(), "DENLODEU.MSGX", 1).rc, ERROR_MR_UN_ACC_MSGF)
      << "a name field without its terminator names no file";
}

// Areas cut short or with random bytes changed, each exactly as large as its
// size field says, so that a read past it is caught by the address sanitizer.
TEST(MessageRetrieval, ReadsNothingPastTheSizeOfArbitraryAreas) {
  uint32_t seed = 12345;
  // The comma first stores the new state, then returns it without its low 8 bits, which repeat
  // after short periods in such a generator and would spoil the small remainders taken below.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 6000; ++round) {
    // From 0x30, the header alone, up to and including the whole catalogue.
    ULONG size = 0x30 + next() % (kAreaSize - 0x30 + 1);
    Bytes area(MessageCatalogue, MessageCatalogue + size);
    for (int flips = next() % 6; flips > 0; --flips) {
      // About half of the changes fall anywhere, the others in the first 0x430 bytes, where the
      // file entry and index fields damaged in the test above lie. A smaller area limits the range
      // to its own size.
      ULONG at = next() % (next() % 2 ? size : 0x430 < size ? 0x430 : size);
      area[at] = static_cast<unsigned char>(next());
    }
    // Comes after the random changes, since one of them may have hit the size field itself.
    Poke32(&area, 0x2C, size);
    for (const char* name : kFileNames) {
      for (ULONG number = 0; number < 6; ++number) {
        Fetched f = Get(area.data(), name, number, {}, 64);
        // Whether a message is still found depends on the bytes hit, so any of these four codes
        // will do.
        ASSERT_TRUE(f.rc == NO_ERROR || f.rc == ERROR_MR_MSG_TOO_LONG ||
                    f.rc == ERROR_MR_MID_NOT_FOUND || f.rc == ERROR_MR_UN_ACC_MSGF)
            << f.rc;
        ASSERT_LE(f.length, 64u);
        ASSERT_TRUE(f.guardIntact);
      }
    }
  }
}

TEST(MessageRetrieval, AnAreaCutBeforeARecordDoesNotServeIt) {
  for (const Record& r : kRecords) {
    // Two bytes of number and two of length come before the bytes that the length counts.
    ULONG end = r.offset + 4 + r.length;
    // One byte short must refuse the record, and the exact end must serve it, although whatever
    // lay behind it in the catalogue is gone.
    for (ULONG size : {end - 1, end}) {
      Bytes area(MessageCatalogue, MessageCatalogue + size);
      Poke32(&area, 0x2C, size);
      Fetched f = Get(area.data(), kFileNames[r.file], r.number);
      EXPECT_EQ(f.rc, size == end ? NO_ERROR : ERROR_MR_UN_ACC_MSGF) << r.offset << " " << size;
    }
  }
}

}  // namespace
