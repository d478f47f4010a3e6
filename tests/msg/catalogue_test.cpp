// SPDX-License-Identifier: MIT
// The message area as it is stored: its header, tables and records.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "catalogue_texts.h"
#include "msg.h"

using namespace denlo::os2;
using namespace denlo::msg;

namespace {

using namespace cataloguetexts;

TEST(MessageArea, HeaderAndTablesHaveTheStoredLayout) {
  const unsigned char* a = MessageCatalogue;
  EXPECT_EQ(kMessageCatalogueSize, kAreaSize);
  // The length is passed because the signature holds zero bytes, where a string comparison would
  // stop after ten of the fourteen.
  EXPECT_EQ(0, std::memcmp(a, "\xFFMSGSEG32\x00\x02\x80\x00\x00", 14));
  EXPECT_EQ(Get32(a, 0x0E), 0x30u);
  EXPECT_EQ(a[0x2B], 0xFF);
  EXPECT_EQ(Get32(a, 0x2C), kAreaSize);
  EXPECT_EQ(Get16(a, 0x30), 3u);
  const ULONG entries[] = {0x03E, 0x17D, 0x2BC};
  const ULONG indexes[] = {0x3FB, 0x40A, 0x419};
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(kFileNames[f]);
    EXPECT_EQ(Get16(a, 0x32 + 2 * f), entries[f]);
    EXPECT_EQ(Get16(a, 0x38 + 2 * f), indexes[f]);
    // The whole 319-byte entry is built here, zeros included, so a stray byte in an unnamed field
    // fails too. The entries stand back to back: 0x03E + 319 = 0x17D, and the third ends at 0x3FB,
    // where the first index begins.
    Bytes entry(319, 0);
    std::memcpy(entry.data(), kFileNames[f], 12);
    entry[0x11] = 1;
    entry[0x18] = 1;
    entry[0x1A] = 850 & 0xFF;
    entry[0x1B] = 850 >> 8;
    std::memcpy(entry.data() + 0x3A, kFileNames[f], 12);
    EXPECT_EQ(Bytes(a + entries[f], a + entries[f] + 319), entry);
    const unsigned char* index = a + indexes[f];
    EXPECT_EQ(0, std::memcmp(index, "DEN\x05\x00", 5));
    for (ULONG m = 0; m < 5; ++m) EXPECT_EQ(Get16(index, 5 + 2 * m), RecordOf(f, m).offset);
  }
}

TEST(MessageArea, EveryRecordHoldsItsNumberTypeAndText) {
  const unsigned char* a = MessageCatalogue;
  ULONG next = 0x428;
  for (const Record& r : kRecords) {
    SCOPED_TRACE(std::string(kFileNames[r.file]) + " message " + std::to_string(r.number));
    EXPECT_EQ(r.offset, next) << "records follow one another";
    EXPECT_EQ(Get16(a, r.offset), r.number);
    EXPECT_EQ(Get16(a, r.offset + 2), r.length);
    EXPECT_EQ(a[r.offset + 4], static_cast<unsigned char>(r.type));
    ASSERT_EQ(std::strlen(r.text) + 1, r.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a) + r.offset + 5, r.length - 1), r.text);
    // The length counts the type letter and the text but not the four bytes of number and length
    // before them: 0x428 + 4 + 12 = 0x438, the second record.
    next = r.offset + 4 + r.length;
  }
  EXPECT_EQ(next, kAreaSize) << "the last record ends the area";
}

TEST(MessageArea, KeepsTheTextsExactlyAsWritten) {
  const std::string area(reinterpret_cast<const char*>(MessageCatalogue), kAreaSize);
  EXPECT_NE(area.find("hierarchichen"), std::string::npos);
  EXPECT_NE(area.find("not enough  memory.\r\n"), std::string::npos);
  EXPECT_NE(area.find("gen\x81" "gend"), std::string::npos);     // ü
  // The literal is split because d and e are hex digits and would otherwise be read as part of the
  // escape.
  EXPECT_NE(area.find("tr\x84" "det"), std::string::npos);      // ä
  EXPECT_NE(area.find("s\x94" "knamn"), std::string::npos);     // ö
  EXPECT_NE(area.find("ing\x86" "r"), std::string::npos);       // å
  EXPECT_EQ(area.find("\xC3"), std::string::npos) << "no UTF-8 lead byte is stored";
  EXPECT_NE(RecordOf(0, 0).text, std::string(RecordOf(1, 0).text));
}

}  // namespace
