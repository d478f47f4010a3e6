// SPDX-License-Identifier: MIT
// Message retrieval: message areas of the MSGSEG32 layout, and the system's
// own message file "OSO001.MSG", which lives here in the layer.
//
// An area is trusted for nothing but its 0x30-byte header: every offset it
// holds is checked against its own size field before anything is read there,
// so a damaged area is answered with a code. A file whose tables point
// outside the area answers 318, like a message file that cannot be read.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base.h"
#include "little_endian.h"
#include "os2.h"
#include "os2test.h"
#include "os2_internal.h"

namespace denlo::os2 {

namespace {

constexpr ULONG kMaxInsertions = 9;
constexpr char kSystemFileName[] = "OSO001.MSG";

// The area's header and records.
constexpr ULONG kHeaderSize = 0x30;
constexpr unsigned char kSignature[] = {0xFF, 'M', 'S', 'G', 'S', 'E', 'G', '3', '2'};
constexpr ULONG kCountOffsetField = 0x0E;
constexpr ULONG kSizeField = 0x2C;
constexpr ULONG kFileNameSize = 13;  // at the start of each file entry
constexpr ULONG kIndexCountOffset = 3;
constexpr ULONG kIndexOffsetsOffset = 5;
constexpr ULONG kRecordHeaderSize = 4;  // number, length; then the type letter

struct Area {
  const unsigned char* bytes;
  ULONG size;
};

struct Text {
  const char* bytes;
  ULONG length;
};

// Offsets are widened so that no sum of an area's fields can wrap.
bool Fits(const Area& area, uint64_t offset, uint64_t length) {
  return offset <= area.size && length <= area.size - offset;
}

bool Read16(const Area& area, uint64_t offset, ULONG* value) {
  if (!Fits(area, offset, sizeof(uint16_t))) return false;
  *value = base::LoadLittleEndian<uint16_t>(area.bytes + offset);
  return true;
}

ULONG Read32Header(const unsigned char* bytes, ULONG offset) {
  return base::LoadLittleEndian<uint32_t>(bytes + offset);
}

// Compares `name`, ignoring ASCII case, with the zero-terminated name of at
// most `size` bytes at `stored`.
bool SameName(const char* stored, ULONG size, PCSZ name) {
  // A name without its terminator within the field is no name.
  return base::SameIgnoringAsciiCase(stored, name, size) && base::BoundedLength(stored, size) < size;
}

// Finds message `number` of file `file` in the area; answers 0, 317 or 318.
APIRET FindRecord(const Area& area, uint64_t indexTable, ULONG file, ULONG number, Text* text) {
  ULONG index = 0;
  ULONG count = 0;
  ULONG record = 0;
  if (!Read16(area, indexTable + 2 * file, &index) ||
      !Read16(area, index + kIndexCountOffset, &count)) {
    return ERROR_MR_UN_ACC_MSGF;
  }
  if (number >= count) return ERROR_MR_MID_NOT_FOUND;
  ULONG storedNumber = 0;
  ULONG length = 0;
  if (!Read16(area, index + kIndexOffsetsOffset + 2 * number, &record) ||
      !Read16(area, record, &storedNumber) || !Read16(area, record + 2, &length) ||
      storedNumber != number || length == 0 || !Fits(area, record + kRecordHeaderSize, length)) {
    return ERROR_MR_UN_ACC_MSGF;
  }
  // The type letter is not part of the text.
  text->bytes = reinterpret_cast<const char*>(area.bytes + record + kRecordHeaderSize + 1);
  text->length = length - 1;
  return NO_ERROR;
}

// True when the area at `address` holds file `name`; `*rc` is then the
// answer for message `number` (0, 317 or 318).
bool FindInArea(const void* address, PCSZ name, ULONG number, Text* text, APIRET* rc) {
  if (address == nullptr) return false;
  const unsigned char* bytes = static_cast<const unsigned char*>(address);
  if (std::memcmp(bytes, kSignature, sizeof kSignature) != 0) return false;
  Area area = {bytes, Read32Header(bytes, kSizeField)};
  if (area.size < kHeaderSize) return false;
  uint64_t countField = Read32Header(bytes, kCountOffsetField);
  ULONG files = 0;
  if (!Read16(area, countField, &files)) return false;
  uint64_t entryTable = countField + 2;
  uint64_t indexTable = entryTable + 2 * uint64_t{files};
  for (ULONG file = 0; file < files; ++file) {
    ULONG entry = 0;
    if (!Read16(area, entryTable + 2 * file, &entry)) return false;
    if (!Fits(area, entry, kFileNameSize)) continue;
    if (SameName(reinterpret_cast<const char*>(bytes + entry), kFileNameSize, name)) {
      *rc = FindRecord(area, indexTable, file, number, text);
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------ system file

struct SystemMessage {
  ULONG number;
  const char* text;
};

constexpr SystemMessage kSystemMessages[] = {
    {ERROR_FILE_NOT_FOUND, "The file cannot be found.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The path cannot be found.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is not valid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this operation.\r\n"},
    {ERROR_INVALID_DATA, "The data is not valid.\r\n"},
    {ERROR_INVALID_DRIVE, "The drive cannot be found.\r\n"},
    {ERROR_NOT_SAME_DEVICE, "The file cannot be moved to another drive.\r\n"},
    {ERROR_BAD_LENGTH, "The length does not fit this operation.\r\n"},
    {ERROR_GEN_FAILURE, "The operation failed.\r\n"},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process.\r\n"},
    {ERROR_FILE_EXISTS, "The file already exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\r\n"},
    {ERROR_BUFFER_OVERFLOW, "The buffer is too small for the data.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_INVALID_NAME, "The name is not valid, or no entry is available for it.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The module cannot be found.\r\n"},
    {ERROR_INVALID_ORDINAL, "The module holds no entry of this ordinal.\r\n"},
    {ERROR_ENVVAR_NOT_FOUND, "The environment variable is not set.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The file name is too long.\r\n"},
    {ERROR_INVALID_PROCID, "The process id is not valid.\r\n"},
    {ERROR_MR_MSG_TOO_LONG, "The message does not fit its buffer.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, "The message file does not hold this message.\r\n"},
    {ERROR_MR_UN_ACC_MSGF, "The message file cannot be found or read.\r\n"},
    {PMERR_INVALID_HSWITCH, "There is no switch list entry for this program.\r\n"},
};

// Whether every return code has a system message. Message 0 needs none: it
// holds the answer letters.
constexpr bool EveryCodeHasItsText() {
  for (APIRET code : kReturnCodes) {
    bool found = code == NO_ERROR;
    for (const SystemMessage& message : kSystemMessages) found = found || message.number == code;
    if (!found) return false;
  }
  return true;
}
static_assert(EveryCodeHasItsText(), "a system message for every code of kReturnCodes");

// Message 0 holds the answer letters of the system language. They are
// written anew for every call into the caller's `letters`, so that calls on
// several threads never share a buffer. A test may set any text in place of
// the locale's (os2test.h).
constexpr size_t kLettersSize = 16;  // "J N A W I" and CR LF
// Up to 4095 bytes, long enough to overfill any caller's buffer.
constexpr size_t kMessage0Size = 4096;
struct Message0Override {
  bool overridden;
  bool present;
  char text[kMessage0Size];
};
DENLO_TEST_SETTING Message0Override gMessage0 = {false, true, {}};

APIRET FindSystemMessage(ULONG number, char (&letters)[kLettersSize], Text* text) {
  if (number == 0) {
    if (gMessage0.overridden && !gMessage0.present) return ERROR_MR_MID_NOT_FOUND;
    const char* bytes = gMessage0.text;
    if (!gMessage0.overridden) {
      std::snprintf(letters, sizeof letters, "%s\r\n", Os2LocaleAnswerLetters());
      bytes = letters;
    }
    text->bytes = bytes;
    text->length = static_cast<ULONG>(std::strlen(bytes));
    return NO_ERROR;
  }
  for (const SystemMessage& message : kSystemMessages) {
    if (message.number == number) {
      text->bytes = message.text;
      text->length = static_cast<ULONG>(std::strlen(message.text));
      return NO_ERROR;
    }
  }
  return ERROR_MR_MID_NOT_FOUND;
}

// ------------------------------------------------------------ insertion

// Copies `text` into `buffer`, with the markers %1 to %`count` replaced from
// `table`; other markers stay. Answers 316 when the result does not fit; the
// buffer then holds its first `length` bytes. A terminator follows the text
// when there is room for it.
APIRET Expand(const Text& text, PCHAR* table, ULONG count, PCHAR buffer, ULONG length,
              PULONG written) {
  ULONG out = 0;
  for (ULONG i = 0; i < text.length; ++i) {
    const char* piece = text.bytes + i;
    size_t pieceLength = 1;
    if (text.bytes[i] == '%' && i + 1 < text.length) {
      unsigned digit = static_cast<unsigned char>(text.bytes[i + 1]) - static_cast<unsigned>('0');
      if (digit >= 1 && digit <= count) {
        piece = table[digit - 1];
        pieceLength = std::strlen(piece);
        ++i;
      }
    }
    size_t room = length - out;
    size_t taken = pieceLength < room ? pieceLength : room;
    std::memcpy(buffer + out, piece, taken);
    out += static_cast<ULONG>(taken);
    if (taken < pieceLength) {
      *written = out;
      return ERROR_MR_MSG_TOO_LONG;
    }
  }
  if (out < length) buffer[out] = '\0';
  *written = out;
  return NO_ERROR;
}

bool ValidInsertions(PCHAR* table, ULONG count) {
  if (count > kMaxInsertions) return false;
  if (count > 0 && table == nullptr) return false;
  for (ULONG i = 0; i < count; ++i) {
    if (table[i] == nullptr) return false;
  }
  return true;
}

bool IsSystemFile(PCSZ name) { return SameName(kSystemFileName, sizeof kSystemFileName, name); }

}  // namespace

APIRET DosTrueGetMessage(const void* area, PCHAR* table, ULONG count, PCHAR buffer,
                         ULONG length, ULONG number, PCSZ fileName, PULONG messageLength) {
  if (messageLength == nullptr || buffer == nullptr || fileName == nullptr ||
      !ValidInsertions(table, count)) {
    return ERROR_INVALID_PARAMETER;
  }
  *messageLength = 0;
  Text text = {nullptr, 0};
  char letters[kLettersSize];
  APIRET rc = ERROR_MR_UN_ACC_MSGF;
  if (!FindInArea(area, fileName, number, &text, &rc) && IsSystemFile(fileName)) {
    rc = FindSystemMessage(number, letters, &text);
  }
  if (rc != NO_ERROR) return rc;
  return Expand(text, table, count, buffer, length, messageLength);
}

#ifdef DENLO_TEST_SEAMS
void Os2TestSetSystemMessage0(const char* letters, bool present) {
  gMessage0.overridden = true;
  gMessage0.present = present;
  std::snprintf(gMessage0.text, sizeof gMessage0.text, "%s", letters != nullptr ? letters : "");
}

void Os2TestResetSystemLanguage() {
  gMessage0.overridden = false;
  gMessage0.present = true;
  gMessage0.text[0] = '\0';
}
#endif

}  // namespace denlo::os2
