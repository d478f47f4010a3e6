// SPDX-License-Identifier: MIT
// The fuzz targets' bodies. Every input is copied into a heap block of
// exactly its own size, so that AddressSanitizer sees any read past it.
#include "fuzz_entries.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "msg.h"
#include "os2.h"
#include "os2_internal.h"
#include "procsrc.h"
#include "procsrc_internal.h"
#include "app.h"
#include "ufil4.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::ufil4;
using namespace denlo::msg;
using namespace denlo::procsrc;
using namespace denlo::app;

namespace {

[[noreturn]] void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : Fail(#condition, __FILE__, __LINE__))

// Takes the input apart front to back; past its end every byte is 0.
struct Reader {
  const uint8_t* at;
  size_t left;

  uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
  // Bytes up to the next 0 (dropped) or `limit` bytes or the end.
  std::string Text(size_t limit) {
    std::string text;
    while (left > 0 && text.size() < limit) {
      const uint8_t c = Byte();
      if (c == 0) break;
      text.push_back(char(c));
    }
    return text;
  }
};

// A heap copy of exactly `size` bytes (one byte more when terminated).
struct Block {
  char* bytes;
  explicit Block(const void* data, size_t size, bool terminate) {
    bytes = static_cast<char*>(std::malloc(size + (terminate ? 1 : 0) + (size == 0 ? 1 : 0)));
    if (size != 0) std::memcpy(bytes, data, size);
    if (terminate) bytes[size] = '\0';
  }
  ~Block() { std::free(bytes); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

bool IsPrintable(const char* text) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
    if (*c < 0x20 || *c == 0x7F) return false;
    if (*c == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F) return false;
  }
  return true;
}

// ------------------------------------------------------------ dump image

std::string gWorkDir;

void RemoveWorkDir() {
  if (gWorkDir.empty()) return;
  unlink((gWorkDir + "/" + kDumpFileName).c_str());
  rmdir(gWorkDir.c_str());
}

void EnterWorkDir() {
  if (gWorkDir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/denlo-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    gWorkDir = pattern;
    std::atexit(RemoveWorkDir);
  }
  FUZZ_CHECK(chdir(gWorkDir.c_str()) == 0);
}

void WriteDumpFile(const uint8_t* image, size_t size) {
  FILE* file = std::fopen(kDumpFileName, "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(image, 1, size, file) == size);
  FUZZ_CHECK(std::fclose(file) == 0);
}

// The loaded records hold the file's numbers and texts, each text ending
// within its field, exeName on the file-name part.
void CheckRecords(const ProcessDetails* records, ULONG count, const uint8_t* image) {
  for (ULONG i = 0; i < count; ++i) {
    const ProcessDetails* r = &records[i];
    FUZZ_CHECK(std::memcmp(r, image + size_t(i) * kDumpRecordSize,
                           offsetof(ProcessDetails, exeName)) == 0);
    FUZZ_CHECK(std::memchr(r->fullName, 0, kProcessNameSize) != nullptr);
    FUZZ_CHECK(std::memchr(r->processName, 0, kProcessNameSize) != nullptr);
    FUZZ_CHECK(r->exeName == FileNameOffset(r->fullName));
    FUZZ_CHECK(ExeNameOf(r) == r->fullName + r->exeName);
  }
}

std::vector<ULONG> ChildrenByModel(const ProcessDetails* records, ULONG count, ULONG parent) {
  std::vector<ULONG> pids;
  for (ULONG i = 0; i < count; ++i) {
    if (parent == kAllProcesses || records[i].parentPid == parent) pids.push_back(records[i].pid);
  }
  return pids;
}

void CheckChildren(void* status, const ProcessDetails* records, ULONG count, ULONG parent) {
  const std::vector<ULONG> model = ChildrenByModel(records, count, parent);
  ULONG n = 0xDEAD;
  FUZZ_CHECK(EnumChildProcesses(status, parent, nullptr, &n) == NO_ERROR);
  FUZZ_CHECK(n == model.size());
  std::vector<ULONG> pids(model.size() + 1, 0xA5A5A5A5);
  n = ULONG(model.size());
  FUZZ_CHECK(EnumChildProcesses(status, parent, pids.data(), &n) == NO_ERROR);
  FUZZ_CHECK(n == model.size());
  FUZZ_CHECK(pids.back() == 0xA5A5A5A5);  // nothing past the capacity
  FUZZ_CHECK(std::equal(model.begin(), model.end(), pids.begin()));
  if (model.empty()) return;
  n = ULONG(model.size() - 1);
  pids.assign(model.size(), 0xA5A5A5A5);
  FUZZ_CHECK(EnumChildProcesses(status, parent, pids.data(), &n) == ERROR_BUFFER_OVERFLOW);
  FUZZ_CHECK(n == model.size());
  FUZZ_CHECK(pids.back() == 0xA5A5A5A5);
  FUZZ_CHECK(std::equal(model.begin(), model.end() - 1, pids.begin()));
}

// The process source answers as a plain walk over the records would.
void CheckSource(void* status, const ProcessDetails* records, ULONG count) {
  constexpr ULONG kChecked = 64;  // enough to meet every kind of record
  ULONG largest = 0;
  for (ULONG i = 0; i < count; ++i) largest = records[i].pid > largest ? records[i].pid : largest;
  for (ULONG i = 0; i < count && i < kChecked; ++i) {
    ULONG first = 0;
    while (records[first].pid != records[i].pid) ++first;
    ProcessDetails details;
    std::memset(&details, 0x5A, sizeof details);
    FUZZ_CHECK(GetProcessDetails(status, records[i].pid, &details, nullptr) == NO_ERROR);
    FUZZ_CHECK(std::memcmp(&details, &records[first], sizeof details) == 0);
    CheckChildren(status, records, count, records[i].pid);
    CheckChildren(status, records, count, records[i].parentPid);
  }
  CheckChildren(status, records, count, kAllProcesses);
  if (largest < kAllProcesses - 1) {
    ProcessDetails untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    ProcessDetails details = untouched;
    FUZZ_CHECK(GetProcessDetails(status, largest + 1, &details, nullptr) ==
               ERROR_FILE_NOT_FOUND);
    FUZZ_CHECK(std::memcmp(&details, &untouched, sizeof details) == 0);
  }
  FUZZ_CHECK(GetProcessDetails(status, 0, nullptr, nullptr) == ERROR_INVALID_PARAMETER);
  FUZZ_CHECK(EnumChildProcesses(status, 0, nullptr, nullptr) == ERROR_INVALID_PARAMETER);
}

// Prints the records as the LIST mode does; every name it shows is printable.
void ListRecords(const ProcessDetails* records, ULONG count) {
  char shown[kProcessNameSize];
  for (ULONG i = 0; i < count; ++i) {
    const ProcessDetails* r = &records[i];
    for (const char* text : {ExeNameOf(r), r->fullName, r->processName}) {
      PrintableName(text, shown, sizeof shown);
      FUZZ_CHECK(IsPrintable(shown));
    }
  }
  PrintDumpRecords();
}

// Each filled entry stands behind its parent's, one level deeper; a match
// selects its ancestors and passes on to its descendants.
void CheckEntry(const TreeEntry* entries, const TreeEntry* e, bool filtered) {
  if (e->parent == nullptr) {
    FUZZ_CHECK(e->depth == 0);
  } else {
    FUZZ_CHECK(e->parent >= entries && e->parent < e);
    FUZZ_CHECK(e->depth == e->parent->depth + 1);
    if (e->parent->matched != 0) FUZZ_CHECK(e->matched != 0);
    if (e->matched != 0) FUZZ_CHECK(e->parent->selected != 0);
  }
  if (!filtered) FUZZ_CHECK(e->selected == 1 && e->matched == 1);
  if (e->matched != 0) FUZZ_CHECK(e->selected != 0);
  FUZZ_CHECK(e->details.exeName == FileNameOffset(e->details.fullName));
}

// As the driver builds and prints the tree.
void ListTree(void* status, ULONG count, const char* filter) {
  ULONG n = 0;
  FUZZ_CHECK(EnumChildProcesses(status, kAllProcesses, nullptr, &n) == NO_ERROR);
  FUZZ_CHECK(n == count);
  const size_t bytes = size_t(count) * sizeof(TreeEntry);
  TreeEntry* entries = static_cast<TreeEntry*>(std::malloc(bytes));
  std::memset(entries, 0, bytes);
  TreeEntry* cursor = entries;
  BuildProcessTree(status, &cursor, count, nullptr, 0, 0, filter);
  FUZZ_CHECK(cursor >= entries && cursor <= entries + count);
  const bool filtered = filter != nullptr && filter[0] != '\0';
  char name[kProcessNameSize];
  for (const TreeEntry* e = entries; e != cursor; ++e) {
    CheckEntry(entries, e, filtered);
    if (e->selected == 0) continue;
    const char* shown = e->details.fullName[0] != '\0' ? e->details.fullName : e->details.processName;
    PrintableName(shown, name, sizeof name);
    FUZZ_CHECK(IsPrintable(name));
    std::printf("%04x %-3s %*s%s\n", unsigned(e->details.pid),
                SessionTypeName(e->details.sessionType), int(e->depth * 4), " ", name);
  }
  const char* rest = reinterpret_cast<const char*>(cursor);
  const char* end = reinterpret_cast<const char*>(entries + count);
  for (; rest != end; ++rest) FUZZ_CHECK(*rest == 0);  // entries not reached stay zero
  std::free(entries);
}

// ------------------------------------------------------------ messages

constexpr ULONG kAreaHeaderSize = 0x30;
constexpr ULONG kAreaSizeField = 0x2C;
constexpr uint8_t kFillByte = 0xAA;
constexpr ULONG kMaxBuffer = 4096;

const char* const kMessageFileNames[] = {"DENLOENG.MSG", "denlodeu.msg", "DenloSve.Msg",
                                         "OSO001.MSG"};
constexpr size_t kNamedFiles = sizeof kMessageFileNames / sizeof kMessageFileNames[0];
constexpr uint8_t kUseCatalogue = 0x80;

// ------------------------------------------------------------ text helpers

bool IsBlank(unsigned char c) { return c >= 1 && c <= 32; }

std::string TrimModel(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsBlank(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string StripModel(const std::string& text, char c) {
  if (c == '\0') return text;
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && text[begin] == c) ++begin;
  while (end > begin && text[end - 1] == c) --end;
  return text.substr(begin, end - begin);
}

LONG CompareTailModel(const std::string& first, const std::string& second) {
  const size_t n = first.size() < second.size() ? first.size() : second.size();
  for (size_t i = 1; i <= n; ++i) {
    const unsigned char a = static_cast<unsigned char>(first[first.size() - i]);
    const unsigned char b = static_cast<unsigned char>(second[second.size() - i]);
    if (a != b) return LONG(b) - LONG(a);
  }
  return 0;
}

// ------------------------------------------------------------ stat lines

struct StatModel {
  char state;
  std::vector<std::string> fields;  // fields 4 to 18 as they stand
};

constexpr size_t kStatNumericFields = 15;

// The number a field holds, or false when it does not fit the field's type.
bool FieldValue(const std::string& text, bool isSigned, long long* asSigned,
                unsigned long long* asUnsigned) {
  const bool negative = text[0] == '-';
  unsigned long long magnitude = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const unsigned digit = unsigned(text[i] - '0');
    if (magnitude > (~0ULL - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!isSigned) {
    if (negative) return false;
    *asUnsigned = magnitude;
    return true;
  }
  if (magnitude > (negative ? 1ULL << 63 : (1ULL << 63) - 1)) return false;
  *asSigned = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
  return true;
}

// The plain reading: "digits (" at the start, the name to the last ')',
// then " S" and fifteen blank-separated numbers, then ' ' or '\n'.
bool ParseStatModel(const std::string& line, StatModel* model) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  unsigned long long pid = 0;
  if (i == 0 || !FieldValue(line.substr(0, i), false, nullptr, &pid)) return false;
  if (line.compare(i, 2, " (") != 0) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close < i + 2) return false;
  size_t at = close + 1;
  if (at + 1 >= line.size() || line[at] != ' ' || line[at + 1] == ' ') return false;
  model->state = line[at + 1];
  at += 2;
  for (size_t f = 0; f < kStatNumericFields; ++f) {
    if (at >= line.size() || line[at] != ' ') return false;
    const size_t start = ++at;
    if (at < line.size() && line[at] == '-') ++at;
    const size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits) return false;
    model->fields.push_back(line.substr(start, at - start));
  }
  return at < line.size() && (line[at] == ' ' || line[at] == '\n');
}

// Which of the fields 4..18 are kept, and where.
struct StatField {
  size_t index;  // 0 for field 4
  bool isSigned;
  long long Os2StatFields::*asSigned;
  unsigned long long Os2StatFields::*asUnsigned;
};
const StatField kKeptFields[] = {
    {0, true, &Os2StatFields::parentPid, nullptr},  {2, true, &Os2StatFields::sessionId, nullptr},
    {3, true, &Os2StatFields::ttyNr, nullptr},      {5, false, nullptr, &Os2StatFields::flags},
    {10, false, nullptr, &Os2StatFields::userTime}, {11, false, nullptr, &Os2StatFields::sysTime},
    {14, true, &Os2StatFields::priority, nullptr},
};

// Whether every field the parser reads and drops fits a signed number.
bool DroppedFieldsFit(const StatModel& model) {
  for (size_t f = 0; f < kStatNumericFields; ++f) {
    bool kept = false;
    for (const StatField& k : kKeptFields) kept = kept || k.index == f;
    long long s = 0;
    unsigned long long u = 0;
    if (!kept && !FieldValue(model.fields[f], true, &s, &u)) return false;
  }
  return true;
}

}  // namespace

void FuzzDumpImage(const uint8_t* data, size_t size) {
  if (size == 0) return;
  EnterWorkDir();
  Reader in = {data, size};
  const size_t filterLength = in.Byte() % 16;
  char filter[16] = {};
  for (size_t i = 0; i < filterLength && in.left > 0; ++i) {
    const char c = char(in.Byte());
    filter[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;  // as the driver folds it
  }
  const Block image(in.at, in.left, false);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image.bytes);
  const size_t imageSize = in.left;
  WriteDumpFile(bytes, imageSize);
  FUZZ_CHECK(setenv("VELTRAKS_PSTAT", "read", 1) == 0);
  void* status = nullptr;
  const APIRET rc = QueryProcessStatus(&status, sizeof(TreeEntry));
  const bool valid = imageSize > 0 && imageSize % kDumpRecordSize == 0;
  FUZZ_CHECK((rc == NO_ERROR) == valid);
  if (rc != NO_ERROR) {
    FUZZ_CHECK(rc == (imageSize == 0 ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_DATA));
    FUZZ_CHECK(status == nullptr);
    return;
  }
  FUZZ_CHECK(status == reinterpret_cast<void*>(kDumpHandle));
  ULONG count = 0;
  const ProcessDetails* records = DumpRecords(&count);
  FUZZ_CHECK(records != nullptr && count == imageSize / kDumpRecordSize);
  CheckRecords(records, count, bytes);
  CheckSource(status, records, count);
  ListRecords(records, count);
  ListTree(status, count, filterLength != 0 ? filter : nullptr);
  FreeProcessStatus(status);
  FUZZ_CHECK(DumpRecords(&count) == nullptr && count == 0);
}

// Layout: insertion count (modulo 11; 10 is one too many), buffer size (two
// bytes, modulo 4096), message number, file selector (0-3 a catalogue or
// system file name, otherwise a name from the input; bit 7: the program's
// own area instead of the input's), the name, the insertions, the area.
void FuzzMessageArea(const uint8_t* data, size_t size) {
  Reader in = {data, size};
  const ULONG count = in.Byte() % 11;
  ULONG length = in.Byte();
  length = (length | ULONG(in.Byte()) << 8) % kMaxBuffer;
  const ULONG number = in.Byte();
  const uint8_t selector = in.Byte();
  const size_t nameIndex = selector & 0x7F;
  const std::string name =
      nameIndex < kNamedFiles ? std::string(kMessageFileNames[nameIndex]) : in.Text(13);
  std::vector<std::string> insertions;
  for (ULONG i = 0; i < count; ++i) insertions.push_back(in.Text(64));
  PCHAR table[10] = {};
  for (ULONG i = 0; i < count; ++i) table[i] = &insertions[i][0];

  const size_t areaSize = in.left;
  std::vector<unsigned char> area(areaSize > kAreaHeaderSize ? areaSize : kAreaHeaderSize, 0);
  if (areaSize != 0) std::memcpy(area.data(), in.at, areaSize);
  const ULONG declared = ULONG(areaSize);
  std::memcpy(&area[kAreaSizeField], &declared, sizeof declared);  // little-endian host
  const Block exact(area.data(), area.size(), false);
  const void* where = (selector & kUseCatalogue) != 0 ? static_cast<const void*>(MessageCatalogue)
                                                       : static_cast<const void*>(exact.bytes);

  char* buffer = static_cast<char*>(std::malloc(length == 0 ? 1 : length));
  std::memset(buffer, kFillByte, length == 0 ? 1 : length);
  ULONG written = 0xDEAD;
  const APIRET rc = DosTrueGetMessage(where, count == 0 ? nullptr : table, count, buffer, length,
                                      number, name.c_str(), &written);
  if (count > 9) FUZZ_CHECK(rc == ERROR_INVALID_PARAMETER);
  if (rc == NO_ERROR || rc == ERROR_MR_MSG_TOO_LONG) {
    FUZZ_CHECK(written <= length);
    if (rc == ERROR_MR_MSG_TOO_LONG) FUZZ_CHECK(written == length);
    if (rc == NO_ERROR && written < length) {
      FUZZ_CHECK(buffer[written] == '\0');
      for (ULONG i = written + 1; i < length; ++i) FUZZ_CHECK(uint8_t(buffer[i]) == kFillByte);
    }
  }
  std::free(buffer);
}

// Layout: the character for StripChar, then two texts separated by a 0.
void FuzzTextHelpers(const uint8_t* data, size_t size) {
  Reader in = {data, size};
  const char c = char(in.Byte());
  const std::string first = in.Text(size);
  const std::string second = in.Text(size);

  const Block trimmed(first.data(), first.size(), true);
  FUZZ_CHECK(TrimBlanks(trimmed.bytes) == trimmed.bytes);
  FUZZ_CHECK(trimmed.bytes == TrimModel(first));
  FUZZ_CHECK(TrimBlanks(nullptr) == nullptr);

  const Block stripped(first.data(), first.size(), true);
  FUZZ_CHECK(StripChar(stripped.bytes, c) == stripped.bytes);
  FUZZ_CHECK(stripped.bytes == StripModel(first, c));
  const Block spaces(second.data(), second.size(), true);
  FUZZ_CHECK(StripSpaces(spaces.bytes) == spaces.bytes);
  FUZZ_CHECK(spaces.bytes == StripModel(second, ' '));
  FUZZ_CHECK(StripChar(nullptr, c) == nullptr);

  const Block a(first.data(), first.size(), true);
  const Block b(second.data(), second.size(), true);
  FUZZ_CHECK(CompareTail(a.bytes, b.bytes) == CompareTailModel(first, second));
  FUZZ_CHECK(CompareTail(b.bytes, a.bytes) == CompareTailModel(second, first));

  const char* skipped = SkipWhitespace(a.bytes);
  size_t blanks = 0;
  while (blanks < first.size() && IsBlank(static_cast<unsigned char>(first[blanks]))) ++blanks;
  FUZZ_CHECK(skipped == a.bytes + blanks);
  FUZZ_CHECK(SkipWhitespace(nullptr) == nullptr);

  const Block path(first.data(), first.size(), true);
  ResolveBootDrive(path.bytes);
  std::string resolved = first;
  if (resolved.size() >= 2 && resolved[0] == '?' && resolved[1] == ':') resolved[0] = QueryBootDrive();
  FUZZ_CHECK(path.bytes == resolved);
  ResolveBootDrive(nullptr);
}

void FuzzStatLine(const uint8_t* data, size_t size) {
  const Block line(data, size, false);  // no terminator: the length alone bounds it
  Os2StatFields fields;
  std::memset(&fields, 0x5A, sizeof fields);
  const Os2StatFields untouched = fields;
  const bool parsed = Os2ParseStat(line.bytes, size, &fields);
  StatModel model;
  const bool plain = ParseStatModel(std::string(line.bytes, size), &model);
  bool fits = plain && DroppedFieldsFit(model);
  Os2StatFields expected = {};
  for (const StatField& k : kKeptFields) {
    if (!fits) break;
    fits = k.isSigned ? FieldValue(model.fields[k.index], true, &(expected.*k.asSigned), nullptr)
                      : FieldValue(model.fields[k.index], false, nullptr, &(expected.*k.asUnsigned));
  }
  FUZZ_CHECK(parsed == fits);
  if (!parsed) {
    FUZZ_CHECK(std::memcmp(&fields, &untouched, sizeof fields) == 0);
    return;
  }
  FUZZ_CHECK(fields.state == model.state);
  for (const StatField& k : kKeptFields) {
    if (k.isSigned) FUZZ_CHECK(fields.*k.asSigned == expected.*k.asSigned);
    if (!k.isSigned) FUZZ_CHECK(fields.*k.asUnsigned == expected.*k.asUnsigned);
  }
  FUZZ_CHECK(!Os2ParseStat(nullptr, size, &fields) && !Os2ParseStat(line.bytes, size, nullptr));
}

const FuzzEntry kFuzzEntries[] = {
    {"dump", FuzzDumpImage},
    {"message", FuzzMessageArea},
    {"text", FuzzTextHelpers},
    {"stat", FuzzStatLine},
};
const size_t kFuzzEntryCount = sizeof kFuzzEntries / sizeof kFuzzEntries[0];
