// SPDX-License-Identifier: MIT
// The message area, the retrieval service, the language selection and the
// message output.
#include <fcntl.h>
#include <iconv.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"
#include "mapped_drive.h"
#include "test_files.h"
#include "cp850.h"
#include "msg.h"
#include "os2test.h"

using namespace denlo::os2;
using namespace denlo::msg;

namespace {

using namespace testfiles;

using Bytes = std::vector<unsigned char>;

// The end of the last record: 0x94A + 4 + 36 = 0x972. A change to any text moves this number, the
// offsets of the records after it and the array size that the generator test looks for.
constexpr ULONG kAreaSize = 2418;

// ---------------------------------------------------------------- expected texts

const char* const kFileNames[] = {"DENLODEU.MSG", "DENLOENG.MSG", "DENLOSVE.MSG"};

// One expected record. The table lists them in stored order, file by file and by number, and the
// tests walk it as a chain in which each offset follows from the record before.
struct Record {
  int file;
  ULONG number;
  char type;
  ULONG offset;
  ULONG length;  // type letter and text
  const char* text;  // code page 850
};

// Hex escapes are cut off after every 850 byte so that no letter joins them.
const Record kRecords[] = {
    {0, 0, 'I', 0x428, 12, "J N A W I\r\n"},
    {0, 1, 'I', 0x438, 281,
     "\r\n\r\n Syntax:  DENLO [Namensteil]\r\n\r\n  DENLO zeigt den hierarchichen Prozessbaum "
     "im Textmodus.\r\n\r\n  Wenn ein Namensteil angegeben wird, werden sowohl die Prozesse "
     "angezeigt,\r\n  deren Pfadname der Programmdatei diesen Teil beinhalten, als auch "
     "deren\r\n  Eltern- und Kindprozesse.\r\n\r\n"},
    {0, 2, 'I', 0x555, 72,
     "\r\nPID  Typ  Programm\r\n---- ---- -----------------------------------\r\n\r\n"},
    {0, 3, 'E', 0x5A1, 62, "Fehler: die Prozessstatusliste kann nicht ermittelt werden.\r\n"},
    {0, 4, 'E', 0x5E3, 40, "Fehler: nicht gen\x81" "gend Hauptspeicher.\r\n"},
    {1, 0, 'I', 0x60F, 12, "Y N A R I\r\n"},
    {1, 1, 'I', 0x61F, 264,
     "\r\n\r\n Syntax:  DENLO [part_of_name]\r\n\r\n  DENLO shows the hierarchical process "
     "tree in textmode.\r\n\r\n  If a part of a program name is given, the processes are "
     "shown, which\r\n  executable pathnames include this part, as well as their parent and "
     "child\r\n  processes.\r\n\r\n"},
    {1, 2, 'I', 0x72B, 71,
     "\r\nPID  type program\r\n---- ---- -----------------------------------\r\n\r\n"},
    {1, 3, 'E', 0x776, 50, "error: cannot retrieve the process status list.\r\n"},
    {1, 4, 'E', 0x7AC, 29, "error: not enough  memory.\r\n"},
    {2, 0, 'I', 0x7CD, 12, "Y N A R I\r\n"},
    {2, 1, 'I', 0x7DD, 241,
     "\r\n\r\n Syntax:  DENLO [del_av_namn]\r\n\r\n  DENLO visar det hierarkiska tr\x84" "det i "
     "textl\x84" "ge.\r\n\r\n  Om en del av ett programnamn anges, visas processerna, "
     "vilka\r\n  exekverbara s\x94" "knamn som ing\x86" "r, s\x86" " v\x84" "l som deras "
     "f\x94" "r\x84" "ldra- och\r\n  dotterprocesser.\r\n\r\n"},
    {2, 2, 'I', 0x8D2, 70,
     "\r\nPID  typ program\r\n---- ---- -----------------------------------\r\n\r\n"},
    {2, 3, 'E', 0x91C, 42, "fel: kan inte h\x84" "mta processtatuslistan.\r\n"},
    {2, 4, 'E', 0x94A, 36, "fel: inte tillr\x84" "ckligt med minne.\r\n"},
};

// Finds the expected record by file index, 0 to 2 in the order of kFileNames, and message number.
// A pair that is not in the table is a mistake in the test itself, so it ends the run instead of
// returning a reference to nothing.
const Record& RecordOf(int file, ULONG number) {
  for (const Record& r : kRecords) {
    if (r.file == file && r.number == number) return r;
  }
  std::abort();
}

// Reads two bytes, low byte first. The high byte is widened to ULONG before the shift.
ULONG Get16(const unsigned char* area, ULONG offset) {
  return area[offset] | static_cast<ULONG>(area[offset + 1]) << 8;
}

// Two 16-bit halves, the low one first: the bytes 72 09 00 00 give 0x972.
ULONG Get32(const unsigned char* area, ULONG offset) {
  return Get16(area, offset) | Get16(area, offset + 2) << 16;
}

// Drops the last `tail` bytes. The text must have at least that many: with fewer, the subtraction
// wraps round and the whole text comes back.
std::string Cut(const std::string& text, size_t tail) { return text.substr(0, text.size() - tail); }

// A stored text as ShowMessage writes it: every CR LF as LF.
std::string Lf(const std::string& text) {
  // A CR is dropped only when a LF follows it. A lone CR, also one at the very end, stays, so a
  // damaged line end would still show in a comparison.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 >= text.size() || text[i + 1] != '\n') out += text[i];
  }
  return out;
}

// ---------------------------------------------------------------- the stored area

TEST(MessageArea, HeaderAndTablesHaveTheStoredLayout) {
  const unsigned char* a = MessageCatalogue;
  EXPECT_EQ(kMessageCatalogueSize, kAreaSize);
  // Fourteen bytes are compared by count, since the signature contains zeros. The next field, at
  // 0x0E, then holds 0x30, the offset of the file count.
  EXPECT_EQ(0, std::memcmp(a, "\xFFMSGSEG32\x00\x02\x80\x00\x00", 14));
  EXPECT_EQ(Get32(a, 0x0E), 0x30u);
  EXPECT_EQ(a[0x2B], 0xFF);
  EXPECT_EQ(Get32(a, 0x2C), kAreaSize);
  EXPECT_EQ(Get16(a, 0x30), 3u);
  // The count at 0x30 is followed by two tables of three 16-bit offsets, at 0x32 and 0x38, and the
  // first entry comes right after them at 0x3E. With 319 bytes to an entry the next ones start at
  // 0x17D and 0x2BC.
  const ULONG entries[] = {0x03E, 0x17D, 0x2BC};
  const ULONG indexes[] = {0x3FB, 0x40A, 0x419};
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(kFileNames[f]);
    EXPECT_EQ(Get16(a, 0x32 + 2 * f), entries[f]);
    EXPECT_EQ(Get16(a, 0x38 + 2 * f), indexes[f]);
    // An expected entry begins as zeros and gets only the known fields, so the comparison also
    // covers the bytes in between. The names are exactly 12 characters long, and the zero after
    // them ends the field.
    Bytes entry(319, 0);
    std::memcpy(entry.data(), kFileNames[f], 12);
    entry[0x11] = 1;
    entry[0x18] = 1;
    // The code page number, low byte first: 850 is 0x352, stored as 52 03.
    entry[0x1A] = 850 & 0xFF;
    entry[0x1B] = 850 >> 8;
    std::memcpy(entry.data() + 0x3A, kFileNames[f], 12);
    EXPECT_EQ(Bytes(a + entries[f], a + entries[f] + 319), entry);
    const unsigned char* index = a + indexes[f];
    // An index is the three component letters, the count 5 and five 16-bit offsets, 15 bytes in
    // all. So 0x3FB + 15 = 0x40A, and the third index ends at 0x428, where the records begin.
    EXPECT_EQ(0, std::memcmp(index, "DEN\x05\x00", 5));
    for (ULONG m = 0; m < 5; ++m) EXPECT_EQ(Get16(index, 5 + 2 * m), RecordOf(f, m).offset);
  }
}

TEST(MessageArea, EveryRecordHoldsItsNumberTypeAndText) {
  const unsigned char* a = MessageCatalogue;
  // The first record stands directly behind the third index.
  ULONG next = 0x428;
  for (const Record& r : kRecords) {
    SCOPED_TRACE(std::string(kFileNames[r.file]) + " message " + std::to_string(r.number));
    EXPECT_EQ(r.offset, next) << "records follow one another";
    EXPECT_EQ(Get16(a, r.offset), r.number);
    EXPECT_EQ(Get16(a, r.offset + 2), r.length);
    EXPECT_EQ(a[r.offset + 4], static_cast<unsigned char>(r.type));
    // This one is an assertion because the length sets how many bytes the next comparison reads
    // from the area.
    ASSERT_EQ(std::strlen(r.text) + 1, r.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a) + r.offset + 5, r.length - 1), r.text);
    // Number and length take four bytes that the stored length does not count: 0x438 + 4 + 281 =
    // 0x555.
    next = r.offset + 4 + r.length;
  }
  EXPECT_EQ(next, kAreaSize) << "the last record ends the area";
}

TEST(MessageArea, KeepsTheTextsExactlyAsWritten) {
  const std::string area(reinterpret_cast<const char*>(MessageCatalogue), kAreaSize);
  // The spelling here and the double blank below are part of the stored texts. Correcting either
  // in a source changes the area and has to be followed by the tables above.
  EXPECT_NE(area.find("hierarchichen"), std::string::npos);
  EXPECT_NE(area.find("not enough  memory.\r\n"), std::string::npos);
  EXPECT_NE(area.find("gen\x81" "gend"), std::string::npos);     // ü
  EXPECT_NE(area.find("tr\x84" "det"), std::string::npos);      // ä
  EXPECT_NE(area.find("s\x94" "knamn"), std::string::npos);     // ö
  EXPECT_NE(area.find("ing\x86" "r"), std::string::npos);       // å
  // 0xC3 begins the UTF-8 form of all four letters tested above, so finding it would mean that a
  // text was copied without conversion. The search covers the tables as well as the texts.
  EXPECT_EQ(area.find("\xC3"), std::string::npos) << "no UTF-8 lead byte is stored";
  EXPECT_NE(RecordOf(0, 0).text, std::string(RecordOf(1, 0).text));
}

// ---------------------------------------------------------------- the generator

struct GeneratorRun {
  int status;
  std::string errors;
  bool wroteOutput;
};

// Runs the generator through the shell, with its error output sent to a file in `dir` and read
// back from there. The paths stand in single quotes, so they may hold blanks but no single quote.
// A status of -1 means that the command did not end by exiting.
GeneratorRun RunGenerator(const std::string& dir, const std::vector<std::string>& sources) {
  std::string output = dir + "/area.cpp";
  std::string command = ShellCommandOf(DENLO_MSGGEN) + " '" + output + "'";
  for (const std::string& s : sources) command += " '" + s + "'";
  command += " 2>'" + dir + "/errors.txt'";
  int raw = std::system(command.c_str());
  GeneratorRun run = {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir + "/errors.txt"),
                      access(output.c_str(), F_OK) == 0};
  return run;
}

TEST(MessageGenerator, BuildsTheAreaFromTheThreeSources) {
  const TempDir temp;
  ASSERT_TRUE(temp.made());
  const std::string& dir = temp.path();
  const std::string src = DENLO_MSG_SOURCES;
  GeneratorRun run = RunGenerator(dir, {src + "/deu.txt", src + "/eng.txt", src + "/sve.txt"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_NE(ReadFile(dir + "/area.cpp").find("MessageCatalogue[2418]"), std::string::npos);
}

TEST(MessageGenerator, RejectsASourceItCannotEncodeNamingFileAndLine) {
  // `error` begins with a line number, or with a blank when no single line is to blame, because
  // the path and a colon are put in front of it. The text of 2046 letters grows to 2048 bytes with
  // its CR LF and so passes the limit of 2047 by one. The length 44 keeps the zero byte and what
  // follows it in the string.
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
    // The directory is new for each case; an area.cpp left by another run would spoil the last
    // check.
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
  // A complete source: the generator refuses one that lacks any of the messages 0 to 4, so tests
  // about one text repeat it five times.
  std::string source = "file " + name + "\ncomponent DEN\n";
  for (int m = 0; m < 5; ++m) source += "message " + std::to_string(m) + " I\n|" + text + "\n";
  return source;
}

// Bytes 0x80 to 0xFF, written as UTF-8 in the source, stored as themselves.
TEST(MessageGenerator, StoresEveryCodePage850CharacterAsItsByte) {
  std::string text;
  for (unsigned cp : denlo::base::kCp850High) {
    // Below U+0800 the character takes two bytes, the upper bits in the first and six bits in the
    // second: U+00E4 gives C3 A4.
    if (cp < 0x800) {
      text += {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
    } else {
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
  // Starts behind the comment of message 0 and ends at the next comment, so that only this
  // record's bytes are collected. A missing comment makes both positions npos.
  const size_t start = out.find('\n', out.find("HIGH.MSG message 0"));
  const size_t end = out.find("//", start);
  ASSERT_NE(start, std::string::npos);
  Bytes stored;
  // Each step moves past the "0x" just read. The conversion itself stops at the first character
  // that is no hex digit, so separators need no handling.
  for (size_t at = out.find("0x", start); at < end; at = out.find("0x", at + 2)) {
    stored.push_back(static_cast<unsigned char>(std::strtoul(out.c_str() + at, nullptr, 16)));
  }
  // The first five bytes of the record: number 0, length 131 and the type. The length covers the
  // type letter, the 128 characters and the CR LF that the generator adds.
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
  EXPECT_EQ(run.errors, dir + "/b.txt:1: error: file name SAME.MSG is already used by " + dir +
                            "/a.txt\n");
  // Every offset is 16 bits: eight files of long texts do not fit, six do.
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(dir + "/s" + std::to_string(i) + ".txt");
    // Each text is 2047 bytes long with its CR LF, the most a message may have. A file then takes
    // 5 * 2052 bytes of records and 338 bytes of tables, 10598 together; eight of them pass 65536
    // and six, with the 50 bytes before the entries, end at 63638.
    WriteFile(sources.back(), FiveMessages("F" + std::to_string(i) + ".MSG", std::string(2045, 'x')));
  }
  run = RunGenerator(dir, sources);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, dir + "/area.cpp: error: the messages need more than 65536 bytes\n");
  EXPECT_FALSE(run.wroteOutput);
  // Only now may a run succeed, as its area.cpp stays in the directory and would make the check
  // above fail.
  sources.resize(6);
  EXPECT_EQ(RunGenerator(dir, sources).status, 0);
}

// ---------------------------------------------------------------- retrieval

struct Fetched {
  APIRET rc;
  std::string text;  // up to the first zero, never past the buffer
  ULONG length;
  bool guardIntact;  // nothing written past the buffer
};

// Any value but zero serves, since the buffer itself is filled with zeros and the guard has to
// differ from it.
constexpr char kGuard = '\x5A';

// Calls the service with a buffer of exactly `size` bytes as far as the service knows, followed by
// 64 guard bytes. A size of 0 still gives a valid address, so such a call tests the size and not a
// missing buffer.
Fetched Get(const void* area, const char* name, ULONG number,
            const std::vector<const char*>& insertions = {}, ULONG size = 2048) {
  std::vector<char> buffer(size + 64, kGuard);
  std::memset(buffer.data(), 0, size);
  std::vector<PCHAR> table;
  for (const char* s : insertions) table.push_back(const_cast<PCHAR>(s));
  // A value no call here should return, so that a length the service did not write stands out.
  ULONG length = 0xDEAD;
  APIRET rc = DosTrueGetMessage(area, table.empty() ? nullptr : table.data(),
                                static_cast<ULONG>(table.size()), buffer.data(), size, number,
                                name, &length);
  // The text is measured by its first zero and not by the returned length, which keeps the two
  // results independent. The bound matters for a text that fills the buffer, because no zero
  // follows it.
  size_t used = 0;
  while (used < size && buffer[used] != '\0') ++used;
  bool intact = true;
  for (size_t i = size; i < buffer.size(); ++i) intact = intact && buffer[i] == kGuard;
  return {rc, std::string(buffer.data(), used), length, intact};
}

// The same retrieval through DosGetMessage, which is given no area. The text is taken by the
// returned length, and a failure comes back as "rc" and the code, so that a failed comparison
// shows the reason.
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
  // Replaces the first entry's name with a lower-case one and clears the rest of its 13-byte
  // field. The letters a and z are the two ends of the range that has to be folded.
  std::memcpy(area.data() + 0x3E, "az.msg\0\0\0\0\0\0\0", 13);
  EXPECT_EQ(Get(area.data(), "AZ.MSG", 0).text, "J N A W I\r\n");
}

TEST(MessageRetrieval, AnswersUnknownNumbersAndFilesWithCodes) {
  // The files hold the messages 0 to 4, so 5 is the first number past the end.
  EXPECT_EQ(Get(MessageCatalogue, "DENLODEU.MSG", 5).rc, ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(Get(MessageCatalogue, "DENLOENG.MSG", 0xFFFF).rc, ERROR_MR_MID_NOT_FOUND);
  // The second and third names differ from a real one by a single character at the end, so a
  // comparison that stops at the shorter name would wrongly accept them.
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
  // All ten entries are valid pointers, so the count alone can be the reason for the refusal.
  for (PCHAR& p : ten) p = a;
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, ten, 10, buffer, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 1, buffer, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  // The count is right here, but one of the two entries is null.
  PCHAR holes[2] = {a, nullptr};
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, holes, 2, buffer, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 0, nullptr, 32, 0, "DENLOENG.MSG", &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 0, buffer, 32, 0, nullptr, &length),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, nullptr, 0, buffer, 32, 0, "DENLOENG.MSG", nullptr),
            ERROR_INVALID_PARAMETER);
  // Nine is the limit because a marker has one digit, 1 to 9. The text called for holds no marker,
  // so the insertions are simply not used.
  EXPECT_EQ(DosTrueGetMessage(MessageCatalogue, ten, 9, buffer, 32, 0, "DENLOENG.MSG", &length),
            NO_ERROR) << "nine insertions are allowed";
}

// A copy of the catalogue whose English message 3 is `text`.
Bytes AreaWithText(const std::string& text) {
  // Changes the record in place and leaves every offset as it is, so the index still finds all
  // records. The new text must fit into the 49 bytes of the old one. What remains of the old text
  // lies behind the new length.
  Bytes area(MessageCatalogue, MessageCatalogue + kAreaSize);
  const Record& r = RecordOf(1, 3);
  if (text.size() > r.length - 1) std::abort();
  // The length includes the type letter. It is at most 50 here, so the low byte is enough and the
  // high byte is cleared.
  area[r.offset + 2] = static_cast<unsigned char>(text.size() + 1);
  area[r.offset + 3] = 0;
  std::memcpy(area.data() + r.offset + 5, text.data(), text.size());
  return area;
}

TEST(MessageRetrieval, FillsMarkersFromTheTableAndLeavesTheOthers) {
  // A marker is replaced only when the table has an entry for its number; otherwise it stays in
  // the text as written, as do %0, %% and %x. The last case shows that inserted text is not
  // searched again: the %2 that comes in for %1 is left alone.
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
  // The byte behind the shortened text is still the digit 1. A look past the end would see %1 and
  // give "100x".
  area[RecordOf(1, 3).offset + 2] = 5;  // the type letter and "100%"
  EXPECT_EQ(Get(area.data(), "denloeng.msg", 3, {"x"}).text, "100%");
}

TEST(MessageRetrieval, ATextThatDoesNotFitFillsTheBufferAndNothingPastIt) {
  const std::string help = RecordOf(1, 1).text;  // 263 bytes
  Fetched cut = Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 100);
  // A text that is too long is still delivered as far as it goes, and the length then equals the
  // buffer size.
  EXPECT_EQ(cut.rc, ERROR_MR_MSG_TOO_LONG);
  EXPECT_EQ(cut.text, help.substr(0, 100));
  EXPECT_EQ(cut.length, 100u);
  EXPECT_TRUE(cut.guardIntact);
  // 263 bytes are enough for 263 bytes of text: the service asks for no room for a closing zero,
  // so callers have to go by the length.
  Fetched exact = Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 263);
  EXPECT_EQ(exact.rc, NO_ERROR);
  EXPECT_EQ(exact.text, help);
  EXPECT_TRUE(exact.guardIntact);
  EXPECT_EQ(Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 262).rc, ERROR_MR_MSG_TOO_LONG);
  EXPECT_EQ(Get(MessageCatalogue, "DENLOENG.MSG", 1, {}, 0).rc, ERROR_MR_MSG_TOO_LONG);

  Bytes area = AreaWithText("<%1>\r\n");
  const std::string wide(300, 'w');
  // Here the stored text is short and the insertion makes it too long, so the limit has to hold
  // while the insertion is being copied: one "<" and 49 of the 300 letters.
  Fetched grown = Get(area.data(), "DENLOENG.MSG", 3, {wide.c_str()}, 50);
  EXPECT_EQ(grown.rc, ERROR_MR_MSG_TOO_LONG);
  EXPECT_EQ(grown.text, "<" + std::string(49, 'w'));
  EXPECT_TRUE(grown.guardIntact);
}

TEST(MessageRetrieval, ServesTheSystemMessageFile) {
  setenv("LANG", "de_DE.UTF-8", 1);
  // Both variables come before LANG in the choice of the locale, so a value from the surrounding
  // environment would hide the one set here.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(Get(MessageCatalogue, "OSO001.MSG", 0).text, "J N A W I\r\n");
  EXPECT_EQ(Get(nullptr, "oso001.msg", 0).text, "J N A W I\r\n") << "needs no area";
  // Every code the layer and the program produce, from the layer's own list.
  for (APIRET code : kReturnCodes) {
    if (code == NO_ERROR) continue;  // message 0: the answer letters
    Fetched f = Get(nullptr, "OSO001.MSG", code);
    EXPECT_EQ(f.rc, NO_ERROR) << code;
    // More than two bytes means more than the line end checked next. As an assertion it also
    // protects the subtraction below from wrapping round.
    ASSERT_GT(f.text.size(), 2u) << code;
    EXPECT_EQ(f.text.substr(f.text.size() - 2), "\r\n") << code;
    EXPECT_EQ(f.text.find('%'), std::string::npos) << code << ": no marker to fill";
  }
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 2).text, "The file cannot be found.\r\n");
  // A number without a text is reported as such, whereas another file name, on the next line, is
  // refused as a file.
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 1).rc, ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(Get(nullptr, "OSO002.MSG", 2).rc, ERROR_MR_UN_ACC_MSGF);

  // The text set for a test is handed out unchanged; no line end is added to it.
  Os2TestSetSystemMessage0("T N A P I", true);
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 0).text, "T N A P I");
  // With message 0 switched off, the file is still known and only the number is missing.
  Os2TestSetSystemMessage0(nullptr, false);
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 0).rc, ERROR_MR_MID_NOT_FOUND);
  Os2TestResetSystemLanguage();
  setenv("LANG", "C", 1);
  EXPECT_EQ(Get(nullptr, "OSO001.MSG", 0).text, "Y N A R I\r\n") << "follows the locale";
}

// Message 0 is made for each call, so calls on several threads at once
// each get the whole text.
TEST(MessageRetrieval, Message0OnSeveralThreadsAtOnce) {
  // The environment is set before the first thread starts, because changing it while other threads
  // may read it is not allowed for.
  setenv("LANG", "nl_NL.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::string& text : texts) {
    threads.emplace_back([&text] {
      // A thread writes only to its own string and stops at its first wrong answer, which stays
      // there as the report. The checks run in the main thread after all have been joined.
      for (int i = 0; i < 200 && text.empty(); ++i) {
        Fetched f = Get(nullptr, "OSO001.MSG", 0);
        if (f.rc != NO_ERROR || f.text != "J N A H N\r\n") text = f.text + " rc " + std::to_string(f.rc);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "");
}

// Stores the low byte first, the counterpart of Get16. Bits above the sixteenth are dropped.
void Poke16(Bytes* area, ULONG offset, ULONG value) {
  (*area)[offset] = static_cast<unsigned char>(value & 0xFF);
  (*area)[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// Two halves in the same byte order: 0x01000030 is stored as 30 00 00 01.
void Poke32(Bytes* area, ULONG offset, ULONG value) {
  Poke16(area, offset, value & 0xFFFF);
  Poke16(area, offset + 2, value >> 16);
}

TEST(MessageRetrieval, AnswersADamagedAreaWithACode) {
  const ULONG german1 = RecordOf(0, 1).offset;
  // Each entry breaks one field of an otherwise good area; the second argument is the offset of
  // the German message 1, 0x438, for those that need it. Size 0x31 leaves only half of the count
  // at 0x30. The offset 0xFFFFFFF0 would wrap round if a length were added to it without a check.
  // 0x970 lies two bytes before the end, too near for an index or a record. 0x3FB + 7 is the index
  // slot of message 1, after five bytes of head and the slot of message 0.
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
    // The buffer has to stay empty as well: a damaged record must not leave part of a text behind.
    EXPECT_EQ(f.text, "");
    EXPECT_TRUE(f.guardIntact);
  }
  Bytes area(MessageCatalogue, MessageCatalogue + kAreaSize);
  // Thirteen characters fill the field up to its last byte and take the place of the closing zero.
  // The call asks for exactly these characters, so a comparison limited to the field would find
  // them equal.
  std::memcpy(area.data() + 0x3E, "DENLODEU.MSGX", 13);
  EXPECT_EQ(Get(area.data(), "DENLODEU.MSGX", 1).rc, ERROR_MR_UN_ACC_MSGF)
      << "a name field without its terminator names no file";
}

// Areas cut short or with random bytes changed, each exactly as large as its
// size field says, so that a read past it is caught by the address sanitizer.
TEST(MessageRetrieval, ReadsNothingPastTheSizeOfArbitraryAreas) {
  // The start value is fixed, so each run tests the same areas and a failure can be repeated.
  uint32_t seed = 12345;
  // A linear congruential generator on 32 bits, where the overflow is wanted. The low bits of such
  // a generator repeat after few steps, so they are shifted out before use.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 6000; ++round) {
    // From 48 bytes, a header without even a file count, up to the complete area.
    ULONG size = 0x30 + next() % (kAreaSize - 0x30 + 1);
    Bytes area(MessageCatalogue, MessageCatalogue + size);
    // Between none and five bytes are changed, so some areas are merely cut short.
    for (int flips = next() % 6; flips > 0; --flips) {
      // About half of the changes may fall anywhere; the others fall within the first 0x430 bytes,
      // which hold the header, the tables and the start of the first record. Otherwise most would
      // hit plain text, where a change breaks nothing.
      ULONG at = next() % (next() % 2 ? size : 0x430 < size ? 0x430 : size);
      area[at] = static_cast<unsigned char>(next());
    }
    // Written after the changes, because one of them may have hit the size field. A size larger
    // than the vector would allow reads that the test then blames on the service.
    Poke32(&area, 0x2C, size);
    for (const char* name : kFileNames) {
      // Goes to 5, one more than the files hold, so that the answer for an unknown number is
      // reached too.
      for (ULONG number = 0; number < 6; ++number) {
        Fetched f = Get(area.data(), name, number, {}, 64);
        ASSERT_TRUE(f.rc == NO_ERROR || f.rc == ERROR_MR_MSG_TOO_LONG ||
                    f.rc == ERROR_MR_MID_NOT_FOUND || f.rc == ERROR_MR_UN_ACC_MSGF)
            << f.rc;
        // Holds for failures as well. The length was preset to 0xDEAD, so a return that does not
        // write it fails here.
        ASSERT_LE(f.length, 64u);
        ASSERT_TRUE(f.guardIntact);
      }
    }
  }
}

TEST(MessageRetrieval, AnAreaCutBeforeARecordDoesNotServeIt) {
  for (const Record& r : kRecords) {
    ULONG end = r.offset + 4 + r.length;
    // One byte short, the record must be refused; cut exactly at its end, it must be served, even
    // though the index may then hold offsets of later records that are gone.
    for (ULONG size : {end - 1, end}) {
      Bytes area(MessageCatalogue, MessageCatalogue + size);
      Poke32(&area, 0x2C, size);
      Fetched f = Get(area.data(), kFileNames[r.file], r.number);
      EXPECT_EQ(f.rc, size == end ? NO_ERROR : ERROR_MR_UN_ACC_MSGF) << r.offset << " " << size;
    }
  }
}

// ---------------------------------------------------------------- system language

class SystemLanguage : public ::testing::Test {
 protected:
  // Starts with a fresh drive C and the locale C, so that nothing in the surrounding environment
  // decides the language. A test then adds the system level file or the variables it needs.
  void SetUp() override {
    ASSERT_TRUE(drive_.ready());
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C", 1);
  }
  // Message 0 as set by a test belongs to the process, so it has to be put back for the tests that
  // follow.
  void TearDown() override { Os2TestResetSystemLanguage(); }
  // Creates the directories as well, which a test can use to have them without the file. On later
  // calls mkdir fails because they exist, and that is ignored.
  std::string SysLevelPath() {
    mkdir((dir_ + "/os2").c_str(), 0755);
    mkdir((dir_ + "/os2/install").c_str(), 0755);
    return dir_ + "/os2/install/syslevel.os2";
  }
  // The mark is the byte at offset 46, so a file has to have at least 47 bytes to carry one.
  // Smaller sizes are allowed and make a file without a mark.
  void WriteSysLevel(size_t size, char mark) {
    std::string data(size, '\0');
    if (size > 46) data[46] = mark;
    WriteFile(SysLevelPath(), data);
  }
  // Must stay declared before dir_, which is bound to its path: members are initialised in the
  // order of their declaration.
  testfiles::MappedDrive drive_{'C'};
  const std::string& dir_ = drive_.path();
};

TEST_F(SystemLanguage, MapsMarkAndAnswerLettersThroughTheRules) {
  // The rules compare the letters without blanks and control characters, in exact case: "o n a r
  // i" is not the French ONARI and falls through to Finnish. A missing message 0 gives English
  // even for G, whose rule takes any letters. A mark of zero must match no rule, although a search
  // with strchr would find the zero that ends a rule's letters.
  struct Case {
    char mark;
    const char* letters;  // nullptr: no message 0
    const char* code;
  } const cases[] = {
      {'G', "J N A W I\r\n", "deu"},     {'G', "Y N A R I\r\n", "deu"},
      {'G', nullptr, "eng"},             {'F', "O N A R I\r\n", "fra"},
      {'F', "K E P U I\r\n", "fin"},     {'F', "o n a r i\r\n", "fin"},
      {'H', "J N A H N\r\n", "ndl"},     {'H', "Y N A R I\r\n", "kor"},
      {'H', "\tJ\x01N A H N\r\n", "ndl"}, {'H', "JNAHN             \r\n", "ndl"},
      {'H', "J N A H N J N A H N J N A H N\r\n", "eng"},  // does not fit 20 bytes
      {'H', "JNAHN              \r\n", "eng"},               // 21 bytes
      {'H', "               JNAHN", "ndl"},                  // 20: its last byte counts
      {'H', "J N A H N X\r\n", "kor"},                       // compared whole
      {'0', "Y N A R I\r\n", "eng"},     {'0', "T N A P I\r\n", "pol"},
      {'0', "S N A R I\r\n", "eng"},     {'_', "Y N A R I\r\n", "eng"},
      {'_', "T N A P I\r\n", "eng"},     {'O', "Y N A R I\r\n", "pol"},
      {'W', "J N A F I\r\n", "swe"},     {'D', "J N A F I\r\n", "dan"},
      {'I', "S N A R I\r\n", "ita"},     {'N', "J N A F I\r\n", "nor"},
      {'S', "S N A R I\r\n", "esp"},     {'J', "Y N A R I\r\n", "jpn"},
      {'P', "S N A R I\r\n", "ptg"},     {'B', "S N A R I\r\n", "ptb"},
      {'C', "O N A R I\r\n", "frc"},     {'T', "Y N A R I\r\n", "twn"},
      {'g', "J N A W I\r\n", "eng"},     {'\0', "T N A P I\r\n", "eng"},
  };
  for (const Case& c : cases) {
    // The mark is printed as a number, because one of the cases is the zero byte.
    SCOPED_TRACE(std::string("mark ") + std::to_string(c.mark) + " letters " +
                 (c.letters ? c.letters : "(none)"));
    WriteSysLevel(47, c.mark);
    Os2TestSetSystemMessage0(c.letters, c.letters != nullptr);
    EXPECT_STREQ(QuerySystemLanguage(), c.code);
  }
}

TEST_F(SystemLanguage, FallsBackToEnglishWhenTheSystemLevelFileFails) {
  Os2TestSetSystemMessage0("J N A W I\r\n", true);
  WriteSysLevel(47, 'G');
  // Shows first that file and letters together give German, so that the English answers below can
  // only come from the file.
  ASSERT_STREQ(QuerySystemLanguage(), "deu");
  WriteSysLevel(46, 'G');
  EXPECT_STREQ(QuerySystemLanguage(), "eng") << "no byte 46";
  WriteSysLevel(0, 'G');
  EXPECT_STREQ(QuerySystemLanguage(), "eng") << "empty";

  // A name that cannot be opened (a socket) stands for a missing file; the
  // locale alone would say German.
  setenv("LANG", "de_DE.UTF-8", 1);
  std::string path = SysLevelPath();
  // The name has to be free, since bind creates the socket there and fails if anything exists.
  std::remove(path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The address has room for a short path only. The test directory's path has to fit together with
  // its closing zero.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // English and not German: a name that is present but cannot be opened does not hand the choice
  // to the locale.
  EXPECT_STREQ(QuerySystemLanguage(), "eng");
  close(s);
}

// The lowest free descriptor: a file left open moves it up.
int LowestFreeDescriptor() {
  // open returns the lowest descriptor that is free, so equal numbers before and after a call mean
  // that the call left none below it open.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

TEST_F(SystemLanguage, TheSystemLevelFileIsClosedOnEveryPath) {
  // Three ways through the query: a complete read, a file too short for the mark, and a mark
  // without answer letters.
  const struct {
    size_t size;
    bool letters;
  } cases[] = {{47, true}, {46, true}, {47, false}};
  for (const auto& c : cases) {
    WriteSysLevel(c.size, 'G');
    Os2TestSetSystemMessage0("J N A W I\r\n", c.letters);
    // Taken after the preparation, so that only what the query itself leaves open can change the
    // result.
    const int before = LowestFreeDescriptor();
    QuerySystemLanguage();
    EXPECT_EQ(LowestFreeDescriptor(), before) << c.size << " " << c.letters;
  }
}

// What QuerySystemLanguage answers in a fork of this test, after `prepare`
// there (a non-zero answer of it is the fork's exit code). An alarm ends a
// look that waits: "waited".
template <typename Prepare>
std::string LanguageInFork(Prepare prepare) {
  // The child starts with the parent's environment and drive, and what it changes stays in it. It
  // leaves by _exit, so it runs none of the test program's own clean-up and does not write out
  // buffers copied from the parent.
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    // Runs under the alarm too. Its failure codes have to be greater than 2, because 0 to 2 are
    // read as the language found.
    const int refused = prepare();
    if (refused != 0) _exit(refused);
    const char* code = QuerySystemLanguage();
    _exit(std::strcmp(code, "deu") == 0 ? 0 : std::strcmp(code, "eng") == 0 ? 1 : 2);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "lost";
  // The alarm's signal has no handler here and ends the child, which is how a query that hangs
  // becomes a failed comparison and does not stop the test run.
  if (WIFSIGNALED(status)) return "waited";
  const char* const answers[] = {"deu", "eng", "other"};
  const int code = WEXITSTATUS(status);
  return code <= 2 ? answers[code] : "exit " + std::to_string(code);
}

// A FIFO or a device where the system level file stands is never read: it
// gives English at once, whether or not a writer holds the FIFO open, where
// the locale alone would give German.
TEST_F(SystemLanguage, AFifoOrADeviceThereGivesEnglishAndNeverWaits) {
  setenv("LANG", "de_DE.UTF-8", 1);
  const std::string path = SysLevelPath();
  // The call above has made the directories but no file. This answer is the one to be compared
  // with: without it, English below would prove nothing.
  ASSERT_EQ(LanguageInFork([] { return 0; }), "deu") << "the locale, with no file there";
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(LanguageInFork([] { return 0; }), "eng") << "a FIFO without a writer";
  // Opened for reading and writing, a FIFO does not wait for a partner on Linux. While this
  // descriptor is held, a reader would find no end of file and would wait for data.
  const int writer = open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(LanguageInFork([] { return 0; }), "eng") << "a FIFO with an idle writer";
  close(writer);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The link is followed when opened, and /dev/zero would deliver as many bytes as asked for, all
  // zero.
  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
  EXPECT_EQ(LanguageInFork([] { return 0; }), "eng") << "a device";
}

// A system level file that the user cannot read gives English, also where
// the user may not even look into its directory: that file's existence
// cannot be denied. Only a path that surely holds no such file leaves the
// choice to the locale. As root: user 65534 in a fork, on a drive in a
// directory of the test's own under /tmp, which that user can reach.
TEST_F(SystemLanguage, AFileThatCannotBeReadGivesEnglishWhereverTheRefusalLies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to become user 65534";
  TempDir boot("/tmp");
  ASSERT_TRUE(boot.made());
  // The fork enters this directory as another user, so others need the right to pass through it.
  ASSERT_EQ(chmod(boot.path().c_str(), 0755), 0);
  const std::string root = boot.path();
  for (const char* d : {"/os2", "/os2/install"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  const std::string path = root + "/os2/install/syslevel.os2";
  std::string data(47, '\0');
  data[46] = 'G';
  ASSERT_TRUE(WriteFile(path, data));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  setenv("LANG", "de_DE.UTF-8", 1);
  // Takes the place of the fixture's drive. Each regular way out of this test maps C back to dir_.
  Os2TestMapDrive('C', root.c_str());
  const auto asNobody = [&root] {
    // Groups first, then the group id, then the user id: once the user id is given up, the process
    // may no longer change the others. The real ids change along with the effective ones, which
    // matters for access, as it checks the real ones.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      return 90;
    }
    return access(root.c_str(), X_OK) == 0 ? 0 : 91;
  };
  const std::string readable = LanguageInFork(asNobody);
  // These two codes come from the preparation and say that the test cannot be carried out here,
  // which is no fault of the query.
  if (readable == "exit 90" || readable == "exit 91") {
    Os2TestMapDrive('C', dir_.c_str());
    GTEST_SKIP() << "user 65534 cannot be taken on, or cannot reach " << root << " (" << readable
                 << ")";
  }
  // Before any right is taken away, the other user must get German. The English answers below then
  // come from the changed modes alone.
  EXPECT_EQ(readable, "deu") << "the file, readable";
  // The user is neither owner nor in the group, so the last digit of the mode applies: 4 lets it
  // list a directory but not enter it, 1 the reverse. In the last case the file could still be
  // opened by its exact path, and yet English is expected.
  const struct {
    const char* what;
    const char* at;  // below the drive
    mode_t mode;
  } cases[] = {
      {"a file the user may not read", "/os2/install/syslevel.os2", 0600},
      {"a directory the user may not enter or list", "/os2/install", 0700},
      {"a directory the user may list but not enter", "/os2/install", 0744},
      {"a directory above it the user may not enter", "/os2", 0700},
      {"a directory above it the user may enter but not list", "/os2", 0711},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = root + c.at;
    struct stat st;
    ASSERT_EQ(stat(at.c_str(), &st), 0);
    ASSERT_EQ(chmod(at.c_str(), c.mode), 0);
    EXPECT_EQ(LanguageInFork(asNobody), "eng");
    // Puts back the mode read before the change, without the file type bits, so that each case
    // starts from the same readable tree.
    ASSERT_EQ(chmod(at.c_str(), st.st_mode & 07777), 0);
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(chmod((root + "/os2").c_str(), 0700), 0);
  EXPECT_EQ(LanguageInFork(asNobody), "eng") << "no file, in a directory that hides whether";
  // The inner directory goes first, as rmdir removes only empty ones. With /os2 gone, the user can
  // see for itself that there is no file, and the locale decides.
  ASSERT_EQ(rmdir((root + "/os2/install").c_str()), 0);
  ASSERT_EQ(rmdir((root + "/os2").c_str()), 0);
  EXPECT_EQ(LanguageInFork(asNobody), "deu") << "nothing there: the locale";
  Os2TestMapDrive('C', dir_.c_str());
}

TEST_F(SystemLanguage, TheLocaleIsTheSystemLanguageWithoutARealFile) {
  // The language part must be exactly two letters: d_DE and deu_DE both give English. The country
  // matters for some languages only: fr_CA is frc where fr_FR is fra, and zh_CN has no entry while
  // zh_TW has. A code set after a dot or a modifier after @ is ignored.
  struct Case {
    const char* all;       // LC_ALL, LC_MESSAGES, LANG; nullptr: unset
    const char* messages;
    const char* lang;
    const char* code;
  } const cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "deu"}, {nullptr, nullptr, "fr_FR", "fra"},
      {nullptr, nullptr, "C", "eng"},           {nullptr, nullptr, "POSIX", "eng"},
      {nullptr, nullptr, "fr_CA.UTF-8", "frc"}, {nullptr, nullptr, "fr_CA@x", "frc"},
      {nullptr, nullptr, "fi_FI", "fin"},       {nullptr, nullptr, "ko_KR", "kor"},
      {nullptr, nullptr, "nl_NL", "ndl"},       {nullptr, nullptr, "nn_NO", "nor"},
      {nullptr, nullptr, "pt_BR", "ptb"},       {nullptr, nullptr, "pt_PT", "ptg"},
      {nullptr, nullptr, "zh_TW", "twn"},       {nullptr, nullptr, "zh_CN", "eng"},
      {nullptr, nullptr, "pl_PL", "pol"},       {nullptr, nullptr, "de@euro", "deu"},
      {nullptr, nullptr, "d_DE", "eng"},        {nullptr, nullptr, "deu_DE", "eng"},
      // The first non-empty of LC_ALL, LC_MESSAGES and LANG.
      {"", "fr_FR", "de_DE", "fra"},            {"fi_FI", "fr_FR", "de_DE", "fin"},
      {"", "", "de_DE", "deu"},
  };
  // No test text for message 0 may be in force, and the drive holds no system level file, because
  // this test never calls SysLevelPath.
  Os2TestResetSystemLanguage();
  for (const Case& c : cases) {
    const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char* const values[] = {c.all, c.messages, c.lang};
    for (int i = 0; i < 3; ++i) {
      // An empty value is set as such and not removed. It has to be passed over just like a
      // variable that is missing, which the last three cases depend on.
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    std::string shown;
    for (const char* v : values) shown += std::string(v != nullptr ? v : "(unset)") + " ";
    EXPECT_STREQ(QuerySystemLanguage(), c.code) << shown;
  }
}

// From now on this process gets ENOSYS for memfd_create, as under some
// seccomp profiles and on older kernels. True when it took effect.
bool RefuseMemfd() {
  // Loads the number of the system call and compares it. If it is memfd_create, the next
  // instruction returns the error; otherwise one instruction is skipped and the call is allowed.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {sizeof code / sizeof code[0], code};
  // The process first has to give up gaining privileges, or the kernel accepts the filter from
  // privileged users only. Neither step can be undone, so this belongs in a child process. The
  // direct call at the end proves that the filter works.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         syscall(__NR_memfd_create, "probe", 0) == -1 && errno == ENOSYS;
}

TEST_F(SystemLanguage, TheLocaleCountsWhereMemfdIsRefused) {
  pid_t child = fork();
  if (child == 0) {
    // The exit code 2 keeps a system that does not accept the filter apart from a wrong language,
    // which is 1.
    if (!RefuseMemfd()) _exit(2);
    setenv("LANG", "de_DE.UTF-8", 1);
    _exit(std::strcmp(QuerySystemLanguage(), "deu") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "a seccomp filter cannot be set here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "German locale, no memfd: not German";
}

TEST(LanguageRules, TableHoldsTheEighteenRulesInOrder) {
  const char* const rows[][3] = {
      {"0_", "eng", "YNARI"}, {"D", "dan", "*"}, {"F", "fra", "ONARI"}, {"F", "fin", "*"},
      {"G", "deu", "*"},      {"H", "ndl", "JNAHN"}, {"H", "kor", "*"}, {"I", "ita", "*"},
      {"N", "nor", "*"},      {"S", "esp", "*"}, {"W", "swe", "*"},     {"J", "jpn", "*"},
      {"P", "ptg", "*"},      {"B", "ptb", "*"}, {"C", "frc", "*"},     {"T", "twn", "*"},
      {"O", "pol", "*"},      {"0", "pol", "TNAPI"},
  };
  // The first row that matches decides, so the order counts: F with the letters KEPUI passes over
  // the ONARI row and reaches "fin", and with the two F rows exchanged French could not be found.
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_STREQ(LanguageRuleTable[i].letters, rows[i][0]) << i;
    EXPECT_STREQ(LanguageRuleTable[i].code, rows[i][1]) << i;
    EXPECT_STREQ(LanguageRuleTable[i].pattern, rows[i][2]) << i;
  }
  // The row after the last rule has no letters; it marks the end for code that walks the table.
  EXPECT_EQ(LanguageRuleTable[18].letters, nullptr);
}

// ---------------------------------------------------------------- output

TEST(TrimBlanks, RemovesBlanksAndControlsAtBothEnds) {
  // Everything up to the blank, 0x20, is removed at both ends, while a blank between two letters
  // stays. The bytes 0x80 and 0x7F are kept, so a byte with the top bit set must not be taken for
  // a negative and hence small value.
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"  deu  ", "deu"}, {"\t\r\n deu\x01\x1F ", "deu"}, {"a b", "a b"}, {"", ""},
      {"    ", ""},       {"x", "x"},                     {" \x80x\x7F ", "\x80x\x7F"},
  };
  for (const Case& c : cases) {
    // The function works in the text it is given and returns the same address, so each input is
    // copied to a writable array first. An input must be shorter than 32 characters.
    char text[32];
    std::strcpy(text, c.in);
    EXPECT_EQ(TrimBlanks(text), text);
    EXPECT_STREQ(text, c.out) << '"' << c.in << '"';
  }
  EXPECT_EQ(TrimBlanks(nullptr), nullptr);
}

// Standard output and standard error, caught in files while it lives.
class Streams {
 public:
  Streams() {
    // What was printed earlier may still be in the buffer. Without this it would be written into
    // the file and appear as output of the test.
    std::fflush(stdout);
    for (int i = 0; i < 2; ++i) {
      files_[i] = std::tmpfile();
      saved_[i] = dup(i + 1);
      // The numbers 1 and 2 now lead to the files, so output is caught however it is written,
      // while saved_ keeps the way back.
      dup2(fileno(files_[i]), i + 1);
    }
  }
  ~Streams() { Stop(); }
  // Ends the catching and reads both files. It may be called again without harm: saved_[0] is -1
  // after the first time.
  void Stop() {
    if (saved_[0] < 0) return;
    // Has to come before the descriptors are put back, or the buffered rest would go to the real
    // output and be missing from the text.
    std::fflush(stdout);
    for (int i = 0; i < 2; ++i) {
      dup2(saved_[i], i + 1);
      close(saved_[i]);
      saved_[i] = -1;
      // The file and the redirected descriptor share one position, which stands behind the last
      // byte written.
      std::rewind(files_[i]);
      char chunk[4096];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, files_[i])) > 0) text_[i].append(chunk, n);
      std::fclose(files_[i]);
    }
  }
  // Asking for either text ends the catching of both, so anything shown after that is no longer
  // collected.
  const std::string& out() { Stop(); return text_[0]; }
  const std::string& err() { Stop(); return text_[1]; }

 private:
  std::FILE* files_[2] = {};
  // -1 means that nothing is redirected.
  int saved_[2] = {-1, -1};
  std::string text_[2];
};

// A run of the program's set-up with a German system underneath.
class Messages : public SystemLanguage {
 protected:
  // The base goes first: it prepares the drive that WriteSysLevel writes to. A set-up lasts for
  // the whole process, as ASecondSetUpChangesNothing shows, so the tests on this fixture need a
  // process without an earlier one.
  void SetUp() override {
    SystemLanguage::SetUp();
    WriteSysLevel(47, 'G');
    Os2TestSetSystemMessage0("J N A W I\r\n", true);
    // A value from the surrounding environment would take precedence over the German system.
    unsetenv("DENLO_LANGUAGE");
  }
  // The struct is gone when Init returns, but the title and the base name belong to the caller,
  // and the title has to stay valid as long as messages are shown.
  APIRET Init(const char* title = nullptr, const char* base = "denlo") {
    MessageSetup setup = {nullptr, title, nullptr, base, "DENLO_LANGUAGE"};
    return InitMessages(&setup);
  }
};

TEST_F(Messages, TheLanguageVariableChoosesTheFile) {
  // A value that has three characters after trimming is taken as a code and put into the file name
  // as it is written, so SVE gives denloSVE.msg. If there is no such file, English is used. A
  // value of any other length counts as no choice, and the system's German remains. The name of
  // the variable itself is found in any letter case.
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
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.value != nullptr) setenv(c.variable, c.value, 1);
      bool ok = Init() == NO_ERROR && std::strcmp(GetMessageFileName(), c.file) == 0;
      // Standard error is not buffered, so the line is out before _exit, which writes no buffers.
      if (!ok) std::fprintf(stderr, "got %s\n", GetMessageFileName());
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(Messages, ASecondSetUpChangesNothing) {
  setenv("DENLO_LANGUAGE", "SVE", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  setenv("DENLO_LANGUAGE", "deu", 1);
  EXPECT_EQ(Init(), NO_ERROR);
  EXPECT_STREQ(GetMessageFileName(), "denloSVE.msg");
}

TEST_F(Messages, ASetUpWithoutBaseNameFailsAndMessagesSayNotInitialized) {
  EXPECT_EQ(InitMessages(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Init(nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // The file name is the base, three letters of language and the extension. Five characters fill
  // the eight before the dot; "denlox" would need nine.
  EXPECT_EQ(Init(nullptr, "denlox"), ERROR_INVALID_PARAMETER) << "six characters overfill 8.3";
  Streams s;
  // The answer is 1 and the text goes to standard output whatever code is passed, as the second
  // call with 87 shows.
  EXPECT_EQ(ShowMessage(1, 0), 1u);
  EXPECT_EQ(ShowMessage(3, 87), 1u);
  EXPECT_EQ(s.out(), "internal error: message system not initialized.\n"
                     "internal error: message system not initialized.\n");
  EXPECT_EQ(s.err(), "");
}

TEST_F(Messages, AFailedSetUpKeepsTheEnglishNameAndCanBeRetried) {
  // There is no file for this base in any language. The English name is what is left after the
  // failure, although the system is German.
  EXPECT_EQ(Init(nullptr, "nope"), ERROR_MR_UN_ACC_MSGF);
  EXPECT_STREQ(GetMessageFileName(), "nopeeng.msg");
  {
    Streams s;
    EXPECT_EQ(ShowMessage(2, 0), 1u);
    EXPECT_EQ(s.out(), "internal error: message system not initialized.\n");
  }
  // The failed attempt does not count as a set-up, so this one is carried out in full.
  EXPECT_EQ(Init(), NO_ERROR);
  EXPECT_STREQ(GetMessageFileName(), "denlodeu.msg");
}

TEST_F(Messages, CodeZeroGoesToStandardOutputWithoutTheFinalLineEnd) {
  setenv("DENLO_LANGUAGE", "eng", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  Streams s;
  EXPECT_EQ(ShowMessage(1, 0), 0u);
  EXPECT_EQ(ShowMessage(2, 0), 0u);
  // The two bytes of the line end are the whole text, and cutting them leaves nothing to write.
  Os2TestSetSystemMessage0("\r\n", true);
  ShowMessage(kSystemMessage, 0);  // nothing but the line end: nothing
  Os2TestSetSystemMessage0("x", true);
  ShowMessage(kSystemMessage, 0);  // shorter than a line end: kept
  // Cut works on the stored text, where a line end is two bytes, so it comes before Lf. Both texts
  // end in two line ends, and one of them remains.
  EXPECT_EQ(s.out(), Lf(Cut(RecordOf(1, 1).text, 2) + Cut(RecordOf(1, 2).text, 2)) + "x");
  EXPECT_EQ(s.err(), "");
}

TEST_F(Messages, OtherCodesGoToStandardErrorWithTheFinalLineEnd) {
  setenv("DENLO_LANGUAGE", "eng", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  Streams s;
  EXPECT_EQ(ShowMessage(3, 87), 87u);
  EXPECT_EQ(ShowMessage(4, 8), 8u);
  // The same function serves the system's own messages: kSystemMessage selects the system file,
  // and the code is then the message number.
  EXPECT_EQ(ShowMessage(kSystemMessage, 2), 2u);
  EXPECT_EQ(ShowMessage(9, 5), 5u) << "a message the file lacks shows nothing";
  // The same message as with code 87 above. The code decides the stream and the return value, not
  // the text.
  EXPECT_EQ(ShowMessage(3, 1), 1u);
  EXPECT_EQ(s.out(), "");
  EXPECT_EQ(s.err(), Lf(std::string(RecordOf(1, 3).text) + RecordOf(1, 4).text) +
                         "The file cannot be found.\n" + Lf(RecordOf(1, 3).text));
}

TEST_F(Messages, CataloguesLettersArriveAsUtf8) {
  ASSERT_EQ(Init(), NO_ERROR);  // German, from the system
  Streams s;
  ShowMessage(4, 8);
  // The stored byte 0x81 is written as the two bytes C3 BC.
  EXPECT_EQ(s.err(), "Fehler: nicht gen\xC3\xBCgend Hauptspeicher.\n");
}

TEST_F(Messages, SwedishLettersArriveAsUtf8) {
  setenv("DENLO_LANGUAGE", "SVE", 1);
  ASSERT_EQ(Init(), NO_ERROR);
  Streams s;
  ShowMessage(1, 0);
  const std::string out = s.out();
  // The stored bytes 0x84, 0x94 and 0x86 become two UTF-8 bytes each. The words are split after
  // the escapes because the d of "det" would count as a hex digit.
  for (const char* word : {"tr\xC3\xA4" "det", "s\xC3\xB6" "knamn", "ing\xC3\xA5" "r"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word;
  }
}

// Every byte from 0x80 up, through the system's message 0, against iconv.
TEST_F(Messages, EveryCodePage850ByteBecomesItsUtf8Character) {
  // 128 bytes without a zero among them, so they can be passed on as a C string.
  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  iconv_t cd = iconv_open("UTF-8", "CP850");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // No character needs more than three bytes in UTF-8, so 384 would do.
  char out[512];
  char* in = high.data();
  size_t inLeft = high.size();
  char* at = out;
  size_t outLeft = sizeof out;
  ASSERT_NE(iconv(cd, &in, &inLeft, &at, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv has moved `at` behind the last byte it wrote.
  const std::string expected(out, at);

  // The line end is added because code 0 cuts the last two bytes; without it two of the characters
  // under test would be lost.
  Os2TestSetSystemMessage0((high + "\r\n").c_str(), true);
  ASSERT_EQ(Init(), NO_ERROR);
  Streams s;
  EXPECT_EQ(ShowMessage(kSystemMessage, 0), 0u);
  EXPECT_EQ(s.out(), expected);
}

TEST_F(Messages, InsertionsFillTheMarkersInTheirOrder) {
  ASSERT_EQ(Init(), NO_ERROR);
  struct Case {
    // The number of arguments to fetch is worked out from the text. In the second case that count
    // ends at "% ", so no argument is taken and %1 stays as it is. Callers have to pass an
    // argument for each number up to the highest marker.
    const char* text;
    const char* shown;
  } const cases[] = {
      {"%2 then %1\r\n", "two then one"},
      {"100% sure %1\r\n", "100% sure %1"},  // the count stops at "% "
      {"%0 then %1\r\n", "%0 then one"},      // a %0 counts on
  };
  for (const Case& c : cases) {
    Os2TestSetSystemMessage0(c.text, true);
    Streams s;
    ShowMessage(kSystemMessage, 0, "one", "two");
    EXPECT_EQ(s.out(), c.shown);
  }
  // Few markers, but the first is %9, so all nine arguments have to be fetched: the count follows
  // the highest number and not how many markers there are.
  Os2TestSetSystemMessage0("%9%1 %0\r\n", true);
  Streams s;
  ShowMessage(kSystemMessage, 0, "a", "b", "c", "d", "e", "f", "g", "h", "i");
  EXPECT_EQ(s.out(), "ia %0");
}

TEST_F(Messages, ATooLongTextIsCutAtTheBuffer) {
  ASSERT_EQ(Init(), NO_ERROR);
  Os2TestSetSystemMessage0((std::string(3000, 'x') + "\r\n").c_str(), true);
  {
    Streams s;
    ShowMessage(kSystemMessage, 0);
    // The text is cut at 2048 bytes, and code 0 then removes the last two, although here they are
    // letters and no line end.
    EXPECT_EQ(s.out(), std::string(2046, 'x'));
  }
  {
    // The buffer full, a '%' in its last byte: the count reads nothing past it.
    Os2TestSetSystemMessage0((std::string(2047, 'x') + "%").c_str(), true);
    Streams s;
    ShowMessage(kSystemMessage, 0);
    // The two bytes removed are the last x and the '%'.
    EXPECT_EQ(s.out(), std::string(2046, 'x'));
  }
  Os2TestSetSystemMessage0("<%1>\r\n", true);
  const std::string wide(3000, 'y');
  Streams s;
  ShowMessage(kSystemMessage, 0, wide.c_str());
  // One byte is taken by the "<", which leaves 2045 of the 2046 for the insertion.
  EXPECT_EQ(s.out(), "<" + std::string(2045, 'y')) << "2048 bytes less the final two";
}

TEST_F(Messages, ATitleGoesToStandardOutputBeforeEveryMessage) {
  ASSERT_EQ(Init("A TITLE"), NO_ERROR);
  Streams s;
  ShowMessage(3, 87);
  ShowMessage(2, 0);
  // The title is framed by a line end before it and two after it. It appears once for each
  // message, and on standard output even when the message itself goes to standard error.
  EXPECT_EQ(s.out(), "\nA TITLE\n\n\nA TITLE\n\n" + Lf(Cut(RecordOf(0, 2).text, 2)));
  EXPECT_EQ(s.err(), Lf(RecordOf(0, 3).text));
}

TEST_F(Messages, ATitleThatWouldOverfillItsBufferIsNotShown) {
  static std::string title;  // must outlive the run's set-up, in place
  // The room is reserved so that the later push_back does not move the text: the set-up holds its
  // address, and the test changes the title behind it.
  title.reserve(4096);
  // 2041 is the longest title that is still shown.
  title.assign(2041, 't');
  ASSERT_EQ(Init(title.c_str()), NO_ERROR);
  {
    Streams s;
    ShowMessage(3, 87);
    EXPECT_EQ(s.out(), "\n" + title + "\n\n");
  }
  // The same title, one character longer, without a new set-up: its length is examined each time a
  // message is shown.
  title.push_back('t');  // 2042
  Streams s;
  ShowMessage(3, 87);
  // The title is left out as a whole and not cut, and the message itself still appears.
  EXPECT_EQ(s.out(), "");
  EXPECT_EQ(s.err(), Lf(RecordOf(0, 3).text));
}

}  // namespace
