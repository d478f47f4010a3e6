// SPDX-License-Identifier: MIT
// Build-time tool: turns the UTF-8 message sources into the message area,
// a constant byte array in a generated C++ file.
//
//   msggen OUTPUT.cpp SOURCE...
//
// The sources become the area's message files in the order given. Each holds
// the messages 0 to 4, whose texts hold no insertion marker (a '%' before a
// digit): the program shows them without insertions. Texts are stored in code
// page 850, every line ending in CR LF. Any fault in a source is reported as
// "path:line: error: ..." and ends the tool with 1 before the output is
// touched, so a bad source fails the build.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cp850.h"
#include "little_endian.h"

namespace {

using denlo::base::kCp850FirstHigh;
using denlo::base::kCp850High;

constexpr size_t kMaxSources = 8;
constexpr size_t kMessagesPerFile = 5;  // 0 to 4, the same in every language
constexpr size_t kMaxText = 2047;         // what ShowMessage's buffer holds
constexpr size_t kMaxSourceBytes = 1 << 20;
constexpr size_t kAreaLimit = 0x10000;    // every offset is 16 bits
constexpr size_t kNameSize = 13;          // 12 characters and the terminator
constexpr size_t kComponentSize = 3;

// The area's fixed layout.
constexpr size_t kHeaderSize = 0x30;
constexpr size_t kCountFieldOffset = 0x0E;
constexpr size_t kEntryCodeOffset = 0x12;
constexpr size_t kEntryCodeSize = 25;
constexpr size_t kSizeFieldOffset = 0x2C;
constexpr unsigned kLayoutId = 0x8002;
constexpr size_t kFileEntrySize = 319;
constexpr size_t kEntryCodePageCountOffset = 0x18;
constexpr size_t kEntryCodePagesOffset = 0x1A;
constexpr size_t kEntryFullNameOffset = 0x3A;
constexpr size_t kEntryFlagOffset = 0x11;
constexpr unsigned kCodePage = 850;
constexpr size_t kFullNameSize = 261;
static_assert(kEntryFullNameOffset + kFullNameSize == kFileEntrySize, "file entry layout");
static_assert(kEntryCodePagesOffset + 16 * 2 == kEntryFullNameOffset, "sixteen code pages");
static_assert(kEntryCodeOffset + kEntryCodeSize + 1 == kSizeFieldOffset, "header layout");
static_assert(kSizeFieldOffset + 4 == kHeaderSize, "the file count follows the size");
constexpr size_t kIndexHeaderSize = 5;  // component id and message count
constexpr size_t kRecordHeaderSize = 4;  // number and length

struct Message {
  size_t line;  // the source line of its "message" directive
  char type;
  size_t length;
  unsigned char text[kMaxText];
};

struct Source {
  const char* path;
  char fileName[kNameSize];
  char component[kComponentSize + 1];
  size_t fileLine;
  size_t messageCount;
  Message messages[kMessagesPerFile];
};

Source gSources[kMaxSources];
size_t gSourceCount = 0;
char gText[kMaxSourceBytes + 1];
unsigned char gArea[kAreaLimit];

__attribute__((format(printf, 3, 4)))
void Fail(const char* path, size_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (line > 0) {
    std::fprintf(stderr, "%s:%zu: error: ", path, line);
  } else {
    std::fprintf(stderr, "%s: error: ", path);
  }
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// ------------------------------------------------------------ characters

// Decodes one UTF-8 sequence at `*p` (before `end`); false when malformed.
bool DecodeUtf8(const unsigned char** p, const unsigned char* end, unsigned* codePoint) {
  const unsigned char* s = *p;
  unsigned lead = s[0];
  size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                 : (lead & 0xF8) == 0xF0 ? 3 : 4;
  if (extra == 4 || static_cast<size_t>(end - s) <= extra) return false;
  static const unsigned kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
  static const unsigned kSmallest[] = {0, 0x80, 0x800, 0x10000};
  unsigned value = lead & kLeadMask[extra];
  for (size_t i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return false;
    value = value << 6 | (s[i] & 0x3F);
  }
  if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  *codePoint = value;
  *p = s + extra + 1;
  return true;
}

// The code page 850 byte of `codePoint`; -1 when it has none or is a control.
int EncodeCp850(unsigned codePoint) {
  if (codePoint < 0x20 || codePoint == 0x7F) return -1;
  if (codePoint < kCp850FirstHigh) return static_cast<int>(codePoint);
  for (size_t i = 0; i < 128; ++i) {
    if (kCp850High[i] == codePoint) return static_cast<int>(kCp850FirstHigh + i);
  }
  return -1;
}

// ------------------------------------------------------------ parsing

struct Cursor {
  Source* source;
  size_t line;
  Message* current;  // the message that text lines belong to
};

// Splits `line` at blanks and tabs into at most `max` words. Answers the
// number of words, or max + 1 when there are more.
size_t SplitWords(char* line, char** words, size_t max) {
  size_t count = 0;
  char* p = line;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t') *p++ = '\0';
    if (*p == '\0') break;
    if (count == max) return max + 1;
    words[count++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  }
  return count;
}

// A '%' before a digit would be read as an insertion marker.
bool HoldsMarker(Cursor* c, const char* text) {
  for (const char* p = std::strchr(text, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
    if (p[1] >= '0' && p[1] <= '9') {
      Fail(c->source->path, c->line, "insertion marker \"%%%c\" in a text (texts hold none)", p[1]);
      return true;
    }
  }
  return false;
}

bool AppendText(Cursor* c, const char* text) {
  Message* m = c->current;
  if (HoldsMarker(c, text)) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + std::strlen(text);
  while (p < end) {
    unsigned codePoint = 0;
    if (!DecodeUtf8(&p, end, &codePoint)) {
      Fail(c->source->path, c->line, "text is not valid UTF-8");
      return false;
    }
    int byte = EncodeCp850(codePoint);
    if (byte < 0) {
      Fail(c->source->path, c->line,
           codePoint < 0x20 || codePoint == 0x7F ? "control character U+%04X in a text"
                                                 : "character U+%04X is not in code page 850",
           codePoint);
      return false;
    }
    if (m->length == kMaxText) break;
    m->text[m->length++] = static_cast<unsigned char>(byte);
  }
  if (p < end || kMaxText - m->length < 2) {
    Fail(c->source->path, c->line, "message %zu is longer than %zu bytes",
         static_cast<size_t>(m - c->source->messages), kMaxText);
    return false;
  }
  m->text[m->length++] = '\r';
  m->text[m->length++] = '\n';
  return true;
}

bool ParseFileName(Cursor* c, const char* name) {
  size_t length = std::strlen(name);
  if (length == 0 || length >= kNameSize) {
    Fail(c->source->path, c->line, "file name \"%s\" must have 1 to %zu characters", name,
         kNameSize - 1);
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch <= 0x20 || ch >= 0x7F || (ch >= 'a' && ch <= 'z')) {
      Fail(c->source->path, c->line, "file name \"%s\" must be upper-case ASCII", name);
      return false;
    }
  }
  std::memcpy(c->source->fileName, name, length + 1);
  c->source->fileLine = c->line;
  return true;
}

bool ParseComponent(Cursor* c, const char* id) {
  bool printable = std::strlen(id) == kComponentSize;
  for (size_t i = 0; printable && i < kComponentSize; ++i) {
    printable = id[i] > 0x20 && id[i] < 0x7F;
  }
  if (!printable) {
    Fail(c->source->path, c->line, "component id \"%s\" must be 3 ASCII characters", id);
    return false;
  }
  std::memcpy(c->source->component, id, kComponentSize + 1);
  return true;
}

bool CloseMessage(Cursor* c) {
  if (c->current != nullptr && c->current->length == 0) {
    Fail(c->source->path, c->current->line, "message %zu has no text",
         static_cast<size_t>(c->current - c->source->messages));
    return false;
  }
  return true;
}

bool ParseMessage(Cursor* c, const char* numberText, const char* type) {
  if (!CloseMessage(c)) return false;
  Source* s = c->source;
  size_t number = 0;
  bool digits = numberText[0] != '\0' && std::strlen(numberText) <= 5;
  for (const char* p = numberText; digits && *p != '\0'; ++p) {
    digits = *p >= '0' && *p <= '9';
    number = number * 10 + static_cast<size_t>(*p - '0');
  }
  if (!digits || number >= kMessagesPerFile) {
    Fail(s->path, c->line, "bad message number \"%s\" (0 to %zu)", numberText,
         kMessagesPerFile - 1);
    return false;
  }
  if (number < s->messageCount) {
    Fail(s->path, c->line, "duplicate message %zu (first at line %zu)", number,
         s->messages[number].line);
    return false;
  }
  if (number > s->messageCount) {
    Fail(s->path, c->line, "message %zu is missing before message %zu (numbers run from 0 "
         "without gaps)", s->messageCount, number);
    return false;
  }
  if (std::strcmp(type, "I") != 0 && std::strcmp(type, "E") != 0) {
    Fail(s->path, c->line, "bad type letter \"%s\" (I or E)", type);
    return false;
  }
  Message* m = &s->messages[s->messageCount++];
  m->line = c->line;
  m->type = type[0];
  m->length = 0;
  c->current = m;
  return true;
}

bool ParseDirective(Cursor* c, char* line) {
  char* words[4];
  size_t count = SplitWords(line, words, 3);
  if (count == 2 && std::strcmp(words[0], "file") == 0 && c->source->fileName[0] == '\0') {
    return ParseFileName(c, words[1]);
  }
  if (count == 2 && std::strcmp(words[0], "component") == 0 && c->source->component[0] == '\0') {
    return ParseComponent(c, words[1]);
  }
  if (count == 3 && std::strcmp(words[0], "message") == 0) {
    return ParseMessage(c, words[1], words[2]);
  }
  if (count == 2 && (std::strcmp(words[0], "file") == 0 || std::strcmp(words[0], "component") == 0)) {
    Fail(c->source->path, c->line, "\"%s\" is given twice", words[0]);
    return false;
  }
  Fail(c->source->path, c->line,
       "expected \"file NAME\", \"component ID\", \"message NUMBER TYPE\", \"|text\" or \"#\"");
  return false;
}

bool ParseLine(Cursor* c, char* line) {
  if (std::strchr(line, '\r') != nullptr) {
    Fail(c->source->path, c->line, "carriage return in the source (save it with LF line ends; "
         "CR LF is added to every text line)");
    return false;
  }
  if (line[0] == '\0' || line[0] == '#') return true;
  if (line[0] != '|') return ParseDirective(c, line);
  if (c->current == nullptr) {
    Fail(c->source->path, c->line, "text line before the first \"message\" line");
    return false;
  }
  return AppendText(c, line + 1);
}

bool ReadSource(const char* path, size_t* size) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    Fail(path, 0, "cannot open the source");
    return false;
  }
  *size = std::fread(gText, 1, kMaxSourceBytes + 1, file);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || *size > kMaxSourceBytes) {
    Fail(path, 0, failed ? "cannot read the source" : "source larger than %zu bytes",
         kMaxSourceBytes);
    return false;
  }
  gText[*size] = '\0';
  if (std::memchr(gText, '\0', *size) != nullptr) {
    Fail(path, 0, "the source holds a zero byte");
    return false;
  }
  return true;
}

bool ParseSource(Source* source) {
  size_t size = 0;
  if (!ReadSource(source->path, &size)) return false;
  Cursor c = {source, 0, nullptr};
  char* p = gText;
  static const char kBom[] = "\xEF\xBB\xBF";
  if (std::strncmp(p, kBom, 3) == 0) p += 3;
  while (*p != '\0') {
    char* next = std::strchr(p, '\n');
    if (next != nullptr) *next++ = '\0';
    ++c.line;
    if (!ParseLine(&c, p)) return false;
    p = next != nullptr ? next : p + std::strlen(p);
  }
  if (!CloseMessage(&c)) return false;
  if (source->fileName[0] == '\0' || source->component[0] == '\0') {
    Fail(source->path, 0, "a source needs \"file\" and \"component\"");
    return false;
  }
  if (source->messageCount < kMessagesPerFile) {
    Fail(source->path, 0, "message %zu is missing (a source holds the messages 0 to %zu)",
         source->messageCount, kMessagesPerFile - 1);
    return false;
  }
  return true;
}

bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool CheckDistinctNames() {
  for (size_t i = 0; i < gSourceCount; ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameName(gSources[i].fileName, gSources[j].fileName)) {
        Fail(gSources[i].path, gSources[i].fileLine, "file name %s is already used by %s",
             gSources[i].fileName, gSources[j].path);
        return false;
      }
    }
  }
  return true;
}

// ------------------------------------------------------------ layout

// The casts lose nothing: the area is smaller than kAreaLimit, so every
// offset, size and count fits its field.
void Put16(size_t offset, size_t value) {
  denlo::base::StoreLittleEndian(&gArea[offset], static_cast<uint16_t>(value));
}

void Put32(size_t offset, size_t value) {
  denlo::base::StoreLittleEndian(&gArea[offset], static_cast<uint32_t>(value));
}

void PutHeader(size_t areaSize) {
  static const char kSignature[] = "\xFFMSGSEG32";
  std::memcpy(gArea, kSignature, 9);  // 0xFF, "MSGSEG32"
  gArea[9] = 0;
  Put16(0x0A, kLayoutId);
  Put16(0x0C, 0);
  Put32(kCountFieldOffset, kHeaderSize);
  // On OS/2 these bytes are the entry code of DosGetMessage, which the loader
  // links to DosTrueGetMessage. Here the entry is a function of the message
  // module, so they carry nothing and stay zero.
  std::memset(gArea + kEntryCodeOffset, 0, kEntryCodeSize);
  gArea[kSizeFieldOffset - 1] = 0xFF;
  Put32(kSizeFieldOffset, areaSize);
}

void PutFileEntry(size_t offset, const Source& s) {
  size_t nameLength = std::strlen(s.fileName);
  std::memcpy(gArea + offset, s.fileName, nameLength);  // the rest stays zero
  gArea[offset + kEntryFlagOffset] = 1;
  Put16(offset + kEntryCodePageCountOffset, 1);
  Put16(offset + kEntryCodePagesOffset, kCodePage);
  std::memcpy(gArea + offset + kEntryFullNameOffset, s.fileName, nameLength);
}

// Lays the sources out in the area. Answers the area's size, or 0 when it
// would not fit.
size_t BuildArea() {
  size_t tables = kHeaderSize + 2 + 4 * gSourceCount;
  size_t index = tables + kFileEntrySize * gSourceCount;
  size_t record = index;
  for (size_t i = 0; i < gSourceCount; ++i) record += kIndexHeaderSize + 2 * gSources[i].messageCount;
  size_t total = record;
  for (size_t i = 0; i < gSourceCount; ++i) {
    for (size_t m = 0; m < gSources[i].messageCount; ++m) {
      total += kRecordHeaderSize + 1 + gSources[i].messages[m].length;
    }
  }
  if (total > kAreaLimit) return 0;
  std::memset(gArea, 0, total);
  PutHeader(total);
  Put16(kHeaderSize, gSourceCount);
  for (size_t i = 0; i < gSourceCount; ++i) {
    const Source& s = gSources[i];
    size_t entry = tables + kFileEntrySize * i;
    Put16(kHeaderSize + 2 + 2 * i, entry);
    Put16(kHeaderSize + 2 + 2 * (gSourceCount + i), index);
    PutFileEntry(entry, s);
    std::memcpy(gArea + index, s.component, kComponentSize);
    Put16(index + kComponentSize, s.messageCount);
    for (size_t m = 0; m < s.messageCount; ++m) {
      const Message& msg = s.messages[m];
      Put16(index + kIndexHeaderSize + 2 * m, record);
      Put16(record, m);
      Put16(record + 2, 1 + msg.length);
      gArea[record + kRecordHeaderSize] = static_cast<unsigned char>(msg.type);
      std::memcpy(gArea + record + kRecordHeaderSize + 1, msg.text, msg.length);
      record += kRecordHeaderSize + 1 + msg.length;
    }
    index += kIndexHeaderSize + 2 * s.messageCount;
  }
  return total;
}

// ------------------------------------------------------------ output

void WriteBytes(std::FILE* out, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    std::fprintf(out, "%s0x%02X,", (i - from) % 12 == 0 ? "\n   " : "", gArea[i]);
  }
}

bool WriteOutput(const char* path, size_t total) {
  char temporary[4096];
  if (std::snprintf(temporary, sizeof temporary, "%s.tmp", path) >= static_cast<int>(sizeof temporary)) {
    Fail(path, 0, "output path too long");
    return false;
  }
  std::FILE* out = std::fopen(temporary, "wb");
  if (out == nullptr) {
    Fail(temporary, 0, "cannot create the output");
    return false;
  }
  std::fprintf(out, "// Generated by msggen from the message sources; do not edit.\n"
                    "#include \"msg.h\"\n\nnamespace denlo::msg {\n\nalignas(4) extern const unsigned char "
                    "MessageCatalogue[%zu] = {\n  // header, file entries, indexes", total);
  size_t record = kHeaderSize + 2 + (4 + kFileEntrySize) * gSourceCount;
  for (size_t i = 0; i < gSourceCount; ++i) record += kIndexHeaderSize + 2 * gSources[i].messageCount;
  WriteBytes(out, 0, record);
  for (size_t i = 0; i < gSourceCount; ++i) {
    for (size_t m = 0; m < gSources[i].messageCount; ++m) {
      size_t size = kRecordHeaderSize + 1 + gSources[i].messages[m].length;
      std::fprintf(out, "\n  // 0x%03zX %s message %zu", record, gSources[i].fileName, m);
      WriteBytes(out, record, record + size);
      record += size;
    }
  }
  std::fprintf(out, "\n};\nconst ULONG kMessageCatalogueSize = %zu;\n\n}  // namespace denlo::msg\n", total);
  bool failed = std::ferror(out) != 0;
  failed = std::fclose(out) != 0 || failed;
  if (failed || std::rename(temporary, path) != 0) {
    std::remove(temporary);
    Fail(path, 0, "cannot write the output");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || static_cast<size_t>(argc - 2) > kMaxSources) {
    std::fprintf(stderr, "usage: msggen OUTPUT.cpp SOURCE... (1 to %zu sources)\n", kMaxSources);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    Source* source = &gSources[gSourceCount++];
    source->path = argv[i];
    if (!ParseSource(source)) return 1;
  }
  if (!CheckDistinctNames()) return 1;
  size_t total = BuildArea();
  if (total == 0) {
    Fail(argv[1], 0, "the messages need more than %zu bytes", kAreaLimit);
    return 1;
  }
  return WriteOutput(argv[1], total) ? 0 : 1;
}
