// SPDX-License-Identifier: MIT
// The message catalogue as it must be stored: its files, and every record
// with its place, type and text, for the tests of the catalogue, of its
// retrieval and of the message output.
#pragma once

#include <cstdlib>
#include <vector>

#include "os2.h"

namespace cataloguetexts {

using denlo::os2::ULONG;
using Bytes = std::vector<unsigned char>;

// Holds the expected contents of a message area as a table that tests compare real bytes against.
// RecordOf picks the expected entry by file and message number, while Get16 and Get32 read numbers
// out of an area's raw bytes at a given offset. The table is constant and the readers keep no
// state, so calls may come in any order.
constexpr ULONG kAreaSize = 2418;

const char* const kFileNames[] = {"DENLODEU.MSG", "DENLOENG.MSG", "DENLOSVE.MSG"};

struct Record {
  // Index into kFileNames, 0 to 2; message numbers start again at 0 in each file.
  int file;
  ULONG number;
  char type;
  // Counted from the start of the area, at the type letter. Each record begins 4 bytes after the
  // previous one ends: 0x428 + 12 + 4 = 0x438. The last ends at 0x94A + 36 = 2414, and 4 more give
  // kAreaSize.
  ULONG offset;
  // One more than the text's bytes: "J N A W I\r\n" has 11, so 12. The terminating null is not
  // counted.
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

// Searches linearly and returns a reference into the table, so it stays valid for the whole run. A
// pair that is not listed ends the program.
inline const Record& RecordOf(int file, ULONG number) {
  for (const Record& r : kRecords) {
    if (r.file == file && r.number == number) return r;
  }
  std::abort();
}

// Low byte first, whatever the host's order or the offset's alignment: bytes 28 04 give 0x428.
// Both offset and offset + 1 must lie inside the area.
inline ULONG Get16(const unsigned char* area, ULONG offset) {
  return area[offset] | static_cast<ULONG>(area[offset + 1]) << 8;
}

// Low half first, so 72 09 00 00 gives 0x972, or 2418. Four bytes from offset must be readable.
inline ULONG Get32(const unsigned char* area, ULONG offset) {
  return Get16(area, offset) | Get16(area, offset + 2) << 16;
}

}  // namespace cataloguetexts
