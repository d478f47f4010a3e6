// SPDX-License-Identifier: MIT
// The fuzz targets' bodies. Every input is copied into a heap block of
// exactly its own size, so that AddressSanitizer sees any read past it.
#include "fuzz_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "base.h"
#include "console.h"
#include "little_endian.h"
#include "msg.h"
#include "os2.h"
#include "os2_internal.h"
#include "denlo/proc.h"
#include "procsrc.h"
#include "procsrc_internal.h"
#include "app.h"
#include "captured_output.h"
#include "child_run.h"
#include "os2test.h"
#include "test_processes.h"
#include "printable_rule.h"
#include "stored_record.h"
#include "tree_model.h"
#include "ufil4.h"

using namespace denlo;
using namespace denlo::os2;
using namespace denlo::console;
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

// What PrintableName makes of `text` in a buffer of a whole field: exactly
// what the rule shows, nothing of which could fool a terminal.
std::string CheckedShown(const char* text) {
  char shown[kProcessNameSize];
  PrintableName(text, shown, sizeof shown);
  FUZZ_CHECK(shown == printable::Shown(text));
  FUZZ_CHECK(printable::FirstUnsafeByte(shown) == std::string::npos);
  return shown;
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
    ProcessDetails stored;
    std::memcpy(&stored, image + size_t(i) * kDumpRecordSize, kDumpRecordSize);
    RecordFromStored(&stored);
    FUZZ_CHECK(std::memcmp(r, &stored, offsetof(ProcessDetails, exeName)) == 0);
    FUZZ_CHECK(std::memchr(r->fullName, 0, kProcessNameSize) != nullptr);
    FUZZ_CHECK(std::memchr(r->processName, 0, kProcessNameSize) != nullptr);
    FUZZ_CHECK(r->exeName == base::FileNameOffset(r->fullName, kProcessNameSize));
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

// Prints the records as the LIST mode does; every name it shows follows the
// rule.
void ListRecords(const ProcessDetails* records, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    const ProcessDetails* r = &records[i];
    for (const char* text : {ExeNameOf(r), r->fullName, r->processName}) CheckedShown(text);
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
  FUZZ_CHECK(e->details.exeName == base::FileNameOffset(e->details.fullName, kProcessNameSize));
}

// The loaded records as the tree model's source: every details query
// answers the first record of its pid.
treemodel::Source DumpModelSource(const ProcessDetails* records, ULONG count) {
  treemodel::Source source = {{}, NO_ERROR};
  for (ULONG i = 0; i < count; ++i) {
    source.processes.push_back({records[i].pid, records[i].parentPid, records[i], NO_ERROR});
  }
  return source;
}

// The entries the builder filled against the model's, field by field.
void CompareWithModel(const TreeEntry* entries, const TreeEntry* cursor,
                      const treemodel::Result& model) {
  FUZZ_CHECK(size_t(cursor - entries) == model.entries.size());
  for (size_t i = 0; i < model.entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    const treemodel::Entry& m = model.entries[i];
    FUZZ_CHECK(std::memcmp(&e.details, m.details, sizeof e.details) == 0);
    FUZZ_CHECK(e.depth == m.depth);
    FUZZ_CHECK((e.selected != 0) == m.selected && (e.matched != 0) == m.matched);
    FUZZ_CHECK(e.parent == (m.parent < 0 ? nullptr : &entries[m.parent]));
  }
}

// As the driver builds and prints the tree.
void ListTree(void* status, const ProcessDetails* records, ULONG count, const char* filter) {
  ULONG n = 0;
  FUZZ_CHECK(EnumChildProcesses(status, kAllProcesses, nullptr, &n) == NO_ERROR);
  FUZZ_CHECK(n == count);
  const size_t bytes = size_t(count) * sizeof(TreeEntry);
  TreeEntry* entries = static_cast<TreeEntry*>(std::malloc(bytes));
  std::memset(entries, 0, bytes);
  TreeEntry* cursor = entries;
  const APIRET rc = BuildProcessTree(status, &cursor, count, nullptr, 0, 0, filter);
  FUZZ_CHECK(cursor >= entries && cursor <= entries + count);
  const treemodel::Source source = DumpModelSource(records, count);
  const treemodel::Result model = treemodel::Build(source, count, filter != nullptr ? filter : "");
  FUZZ_CHECK(rc == model.rc && model.failedPids.empty());
  CompareWithModel(entries, cursor, model);
  const bool filtered = filter != nullptr && filter[0] != '\0';
  for (const TreeEntry* e = entries; e != cursor; ++e) {
    CheckEntry(entries, e, filtered);
    if (e->selected == 0) continue;
    const char* shown = e->details.fullName[0] != '\0' ? e->details.fullName : e->details.processName;
    std::printf("%04x %-3s %*s%s\n", unsigned(e->details.pid),
                SessionTypeName(e->details.sessionType), int(e->depth * 4), " ",
                CheckedShown(shown).c_str());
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
  std::string name;
  char state;
  std::vector<std::string> fields;  // fields 4 to 22 as they stand
  size_t end;                       // where the separator behind field 22 stands
};

constexpr size_t kStatNumericFields = 19;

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
// then " S" and nineteen blank-separated numbers, then ' ' or '\n'.
bool ParseStatModel(const std::string& line, StatModel* model) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  unsigned long long pid = 0;
  if (i == 0 || !FieldValue(line.substr(0, i), false, nullptr, &pid)) return false;
  if (line.compare(i, 2, " (") != 0) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close < i + 2) return false;
  model->name = line.substr(i + 2, close - (i + 2));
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
  model->end = at;
  return at < line.size() && (line[at] == ' ' || line[at] == '\n');
}

// Field 38, the exit signal, read plainly from behind field 22: fifteen
// unsigned numbers and a signed one, each after a blank, then ' ' or '\n';
// 0 when the line does not hold that.
long long ExitSignalModel(const std::string& line, size_t at) {
  constexpr size_t kFieldsTo38 = 16;
  long long value = 0;
  for (size_t f = 0; f < kFieldsTo38; ++f) {
    const bool last = f + 1 == kFieldsTo38;  // field 38, the only signed one
    if (at >= line.size() || line[at] != ' ') return 0;
    const size_t start = ++at;
    if (last && at < line.size() && line[at] == '-') ++at;
    const size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == digits) return 0;
    const std::string number = line.substr(start, at - start);
    unsigned long long dropped = 0;
    if (!(last ? FieldValue(number, true, &value, nullptr)
               : FieldValue(number, false, nullptr, &dropped))) {
      return 0;
    }
  }
  return at < line.size() && (line[at] == ' ' || line[at] == '\n') ? value : 0;
}

// Which of the fields 4..22 are kept, and where.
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
    {14, true, &Os2StatFields::priority, nullptr},  {16, true, &Os2StatFields::threadCount, nullptr},
    {18, false, nullptr, &Os2StatFields::startTime},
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

// ------------------------------------------------------------ the driver

// VELTRAKS_PSTAT and DENLO_LANGUAGE as the input selects them; the last
// mode and a set flag take the value from the input itself.
const char* const kModeValues[] = {nullptr, "READ", "rEaD", "LIST", "dump", "", "READ "};
constexpr size_t kModeFromInput = sizeof kModeValues / sizeof kModeValues[0];
const char* const kLanguageValues[] = {nullptr, "deu", "sve", "eng"};
constexpr uint8_t kLanguageFromInput = 0x20;
constexpr size_t kMaxArguments = 3;
constexpr size_t kMaxProcesses = 100;
constexpr char kBannerStart[] = "\nDENLO V" DENLO_VERSION;
const char* const kTypeNames[] = {"FS", "DOS", "VIO", "PM", "DET", "???"};

enum class Mode { kNormal, kDump, kRead, kList };

// The mode as the value names it: the whole value, ASCII letters in any case.
Mode ModeOf(const char* value) {
  const std::string v = value != nullptr ? treemodel::Folded(value) : "";
  if (v == "DUMP") return Mode::kDump;
  if (v == "READ") return Mode::kRead;
  if (v == "LIST") return Mode::kList;
  return Mode::kNormal;
}

// The whole file; "" for a missing one when that may be.
std::string ReadWhole(const char* path, bool mayBeMissing = false) {
  std::string bytes;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr && mayBeMissing) return bytes;
  FUZZ_CHECK(f != nullptr);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

using testrun::Outcome;

// `body` with handles 1 and 2 caught.
template <typename Body>
Outcome Captured(Body body) {
  testrun::CapturedOutput captured;
  FUZZ_CHECK(captured.Unmade().empty());
  const int code = body();
  FlushOutput();  // what the program's own output buffer still holds
  return Outcome{captured.Out(), captured.Err(), code};
}

// What ShowMessage writes for a message, in the language of the last run.
std::string MessageText(ULONG number, ULONG rc) {
  const Outcome o = Captured([&] { return int(ShowMessage(number, rc)); });
  return o.out + o.err;
}

// The command ends the process in the DUMP and LIST modes: it runs in a
// fork, whose exit code an on_exit handler passes on at once, before the
// fuzzing engine's own exit handler could take the exit for a crash.
void PassOnExitCode(int code, void*) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

Outcome InFork(int argc, char** argv) {
  const Outcome o = testrun::RunInFork([&] {
    on_exit(PassOnExitCode, nullptr);
    return DenloMain(argc, argv);
  });
  FUZZ_CHECK(o.unstarted.empty());
  return o;
}

struct DriverInput {
  const char* mode;      // VELTRAKS_PSTAT, nullptr: unset
  const char* language;  // DENLO_LANGUAGE, nullptr: unset
  std::string modeText;
  std::string languageText;
  std::vector<std::string> arguments;  // after the program's name
  const uint8_t* image;                // the dump file, or the live processes
  size_t imageSize;
};

// Layout: one byte (bits 0-2 the mode, 3-4 the language, 5 the language
// from the input, 6-7 the number of arguments), the mode's text when the
// input gives it, the language's text when the input gives it, the
// arguments, each ending in a 0, then the dump image or the processes.
DriverInput ReadDriverInput(const uint8_t* data, size_t size) {
  Reader in = {data, size};
  const uint8_t shape = in.Byte();
  DriverInput d = {};
  const size_t mode = shape & 7;
  if (mode == kModeFromInput) d.modeText = in.Text(8);
  d.mode = mode == kModeFromInput ? d.modeText.c_str() : kModeValues[mode];
  if ((shape & kLanguageFromInput) != 0) d.languageText = in.Text(8);
  d.language = (shape & kLanguageFromInput) != 0 ? d.languageText.c_str()
                                                 : kLanguageValues[(shape >> 3) & 3];
  const size_t arguments = (shape >> 6) % (kMaxArguments + 1);
  for (size_t i = 0; i < arguments; ++i) d.arguments.push_back(in.Text(24));
  d.image = in.at;
  d.imageSize = in.left;
  return d;
}

// One process of the layer's test list per whole record of the image, each
// pid once; a record's path is its module's name. At least one process.
std::vector<Os2TestProcess> FakeProcesses(const std::vector<ProcessDetails>& records) {
  std::vector<Os2TestProcess> processes;
  for (const ProcessDetails& r : records) {
    bool seen = false;
    for (const Os2TestProcess& p : processes) seen = seen || p.pid == r.pid;
    if (seen || processes.size() == kMaxProcesses) continue;
    processes.push_back({r.pid, r.parentPid, r.sessionType, r.status, r.sessionId, r.moduleHandle,
                         nullptr, 0, r.moduleHandle != 0 ? r.fullName : nullptr});
  }
  if (processes.empty()) processes.push_back({1, 0, 4, 0, 1, 1, nullptr, 0, "/sbin/init"});
  return processes;
}

// The whole records of an image, their texts ending within their fields.
std::vector<ProcessDetails> ImageRecords(const uint8_t* image, size_t size) {
  std::vector<ProcessDetails> records(size / kDumpRecordSize);
  for (size_t i = 0; i < records.size(); ++i) {
    ProcessDetails& r = records[i];
    std::memcpy(&r, image + i * kDumpRecordSize, kDumpRecordSize);
    RecordFromStored(&r);
    r.fullName[kProcessNameSize - 1] = '\0';
    r.processName[kProcessNameSize - 1] = '\0';
    const char* slash = nullptr;
    for (const char* c = r.fullName; *c != '\0'; ++c) slash = (*c == '/' || *c == '\\') ? c : slash;
    r.exeName = slash != nullptr ? uint32_t(slash + 1 - r.fullName) : 0;
  }
  return records;
}

// The children of `parent` as the toolkit lists them.
std::vector<ULONG> LiveChildren(StatusSnapshot* snapshot, ULONG parent) {
  ULONG count = 0;
  if (EnumChildPids(snapshot, parent, nullptr, &count) != NO_ERROR || count == 0) return {};
  std::vector<ULONG> pids(count);
  FUZZ_CHECK(EnumChildPids(snapshot, parent, pids.data(), &count) == NO_ERROR);
  return pids;
}

// The live processes as the toolkit answers for them, in its order, each
// with the parent under which the toolkit lists it.
treemodel::Source LiveModelSource() {
  treemodel::Source source = {{}, ERROR_FILE_NOT_FOUND};
  StatusSnapshot* snapshot = nullptr;
  FUZZ_CHECK(CreateStatusSnapshot(&snapshot, 0) == NO_ERROR);
  const std::vector<ULONG> pids = LiveChildren(snapshot, kAnyParent);
  FUZZ_CHECK(!pids.empty());
  for (ULONG pid : pids) {
    treemodel::Process p = {pid, kAllProcesses, {}, 0};
    p.detailsRc = QueryProcessDetails(snapshot, pid, &p.details, nullptr);
    source.processes.push_back(p);
  }
  std::vector<ULONG> parents = {0};
  parents.insert(parents.end(), pids.begin(), pids.end());
  for (ULONG parent : parents) {
    if (parent == kAllProcesses) continue;  // that id lists every process
    for (ULONG child : LiveChildren(snapshot, parent)) {
      for (treemodel::Process& p : source.processes) {
        if (p.pid == child) p.parentPid = parent;
      }
    }
  }
  DestroyStatusSnapshot(snapshot);
  return source;
}

std::string Hex4(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x", unsigned(value));
  return text;
}

// The lines a run prints about the tree: failed queries, then one line
// per selected entry.
std::string ListingOf(const treemodel::Result& model) {
  std::string lines;
  for (uint32_t pid : model.failedPids) {
    lines += "Error quering process details for pid " + std::to_string(pid) + "\n";
  }
  for (const treemodel::Entry& e : model.entries) {
    if (!e.selected) continue;
    const ProcessDetails& d = *e.details;
    std::string type = kTypeNames[d.sessionType < 5 ? d.sessionType : 5];
    type.resize(3, ' ');
    const std::string indent(e.depth == 0 ? 1 : 4 * size_t(e.depth), ' ');
    lines += Hex4(d.pid) + " " + type + " " + indent +
             printable::Shown(d.fullName[0] != '\0' ? d.fullName : d.processName) + "\n";
  }
  return lines;
}

// The LIST mode's block of one record.
std::string ListBlock(const ProcessDetails& r) {
  char numbers[256];
  std::snprintf(numbers, sizeof numbers,
                "\n           pid: 0x%04x\n    parent pid: 0x%04x\n module handle: 0x%08x\n"
                "    session id: 0x%04x\n",
                unsigned(r.pid), unsigned(r.parentPid), unsigned(r.moduleHandle),
                unsigned(r.sessionId));
  const char* type = kTypeNames[r.sessionType < 5 ? r.sessionType : 5];
  return numbers + std::string("  session type: ") + type +
         "\nsession status: " + std::to_string(r.status) +
         "\n  thread count: " + std::to_string(r.threadCount) +
         "\n      exe name: " + printable::Shown(r.fullName + r.exeName) +
         "\n     full name: " + printable::Shown(r.fullName) +
         "\n  process name: " + printable::Shown(r.processName) + "\n";
}

void CheckSafe(const Outcome& o) {
  FUZZ_CHECK(printable::FirstUnsafeByte(o.out) == std::string::npos);
  FUZZ_CHECK(printable::FirstUnsafeByte(o.err) == std::string::npos);
}

// Checks of the runs that end in the tree listing, READ or live.
void CheckListing(const Outcome& o, const std::string& before, const treemodel::Source& source,
                  const std::string& filter) {
  const treemodel::Result model = treemodel::Build(source, source.processes.size(), filter);
  FUZZ_CHECK(o.out == before + MessageText(2, NO_ERROR) + ListingOf(model));
  FUZZ_CHECK(o.err == "" && o.code == int(model.rc));
}

void CheckDumpLoad(const Outcome& o, Mode mode, const uint8_t* image, size_t size,
                   int argc, char** argv) {
  const std::string name = kDumpFileName;
  const size_t whole = size / kDumpRecordSize * kDumpRecordSize;
  if (size == 0 || whole != size) {
    const APIRET rc = size == 0 ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_DATA;
    FUZZ_CHECK(o.out == (size == 0 ? "\nerror: dump file " + name + " not found or empty.\n"
                                   : "\nerror: invalid filesize of dump file " + name +
                                         ", should be " + std::to_string(whole) + ", is " +
                                         std::to_string(size) + "\n"));
    FUZZ_CHECK(o.err == MessageText(3, rc) && o.code == int(rc));
    return;
  }
  const std::vector<ProcessDetails> records = ImageRecords(image, size);
  const std::string read =
      "\n- Read dumped data of " + std::to_string(records.size()) + " processes\n";
  if (mode == Mode::kRead) {
    treemodel::Source source = {{}, NO_ERROR};
    for (const ProcessDetails& r : records) source.processes.push_back({r.pid, r.parentPid, r, 0});
    CheckListing(o, read, source, argc > 1 ? argv[1] : "");
    return;
  }
  std::string blocks;
  for (const ProcessDetails& r : records) blocks += ListBlock(r);
  FUZZ_CHECK(o.out == read + blocks && o.err == "" && o.code == 1);
}

// DUMP over the layer's test processes: every one whose details can be
// queried is written, in the toolkit's order, the others are named.
void CheckDump(const Outcome& o, const treemodel::Source& source) {
  std::string lines = "\n";
  std::string written;
  size_t count = 0;
  for (const treemodel::Process& p : source.processes) {
    if (p.detailsRc != NO_ERROR) {
      lines += "Error quering process details for pid " + std::to_string(p.pid) + "\n";
      continue;
    }
    ProcessDetails stored = p.details;
    stored.exeName = 0;
    RecordToStored(&stored);
    written.append(reinterpret_cast<const char*>(&stored), sizeof stored);
    ++count;
  }
  lines += "- Dumped data of " + std::to_string(count) + " processes\n";
  FUZZ_CHECK(o.out == lines && o.err == "" && o.code == 0);
  FUZZ_CHECK(ReadWhole(kDumpFileName, count == 0) == written);  // no record, maybe no file
}

void RunDriver(const DriverInput& d, int argc, char** argv) {
  const Mode mode = ModeOf(d.mode);
  const std::string option = argc > 1 ? argv[1] : "";
  const bool version = option == "--version";
  const bool help = argc > 1 && (option.compare(0, 2, "/?") == 0 || option == "-h" ||
                                 option == "--help" || option == "-?");
  const bool fork = !help && !version && (mode == Mode::kDump ||
                              (mode == Mode::kList && d.imageSize != 0 &&
                               d.imageSize % kDumpRecordSize == 0));
  treemodel::Source live = {{}, 0};
  if (mode == Mode::kNormal || mode == Mode::kDump) live = LiveModelSource();
  const std::string filter = argc > 1 ? treemodel::Folded(argv[1]) : "";
  const Outcome o = fork ? InFork(argc, argv) : Captured([&] { return DenloMain(argc, argv); });
  CheckSafe(o);
  if (version) {
    // The banner's line alone, without the empty line before it.
    FUZZ_CHECK(o.out.compare(0, sizeof kBannerStart - 2, kBannerStart + 1) == 0);
    FUZZ_CHECK(o.out.find('\n') == o.out.size() - 1);
    FUZZ_CHECK(o.err == "" && o.code == 0);
  } else if (help) {
    const std::string text = MessageText(1, NO_ERROR);
    FUZZ_CHECK(o.out.compare(0, sizeof kBannerStart - 1, kBannerStart) == 0);
    FUZZ_CHECK(o.out.size() >= text.size());
    const size_t banner = o.out.size() - text.size();
    FUZZ_CHECK(o.out.compare(banner, text.size(), text) == 0);
    FUZZ_CHECK(o.out.find('\n', 1) >= banner);  // the banner is one line
    FUZZ_CHECK(o.err == "" && o.code == 0);
  } else if (mode == Mode::kRead || mode == Mode::kList) {
    CheckDumpLoad(o, mode, d.image, d.imageSize, argc, argv);
  } else if (mode == Mode::kDump) {
    CheckDump(o, live);
  } else {
    CheckListing(o, "", live, filter);
  }
}

void SetOrUnset(const char* name, const char* value) {
  FUZZ_CHECK((value != nullptr ? setenv(name, value, 1) : unsetenv(name)) == 0);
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
  const ULONG count = DumpRecordCount();
  FUZZ_CHECK(count == imageSize / kDumpRecordSize);
  std::vector<ProcessDetails> loaded(count);
  for (ULONG i = 0; i < count; ++i) FUZZ_CHECK(CopyDumpRecord(i, &loaded[i]) == NO_ERROR);
  FUZZ_CHECK(CopyDumpRecord(count, &loaded[0]) == ERROR_INVALID_PARAMETER);
  const ProcessDetails* records = loaded.data();
  CheckRecords(records, count, bytes);
  CheckSource(status, records, count);
  ListRecords(records, count);
  ListTree(status, records, count, filterLength != 0 ? filter : nullptr);
  FreeProcessStatus(status);
  FUZZ_CHECK(DumpRecordCount() == 0);
}

void FuzzDriver(const uint8_t* data, size_t size) {
  if (size == 0) return;
  EnterWorkDir();
  const DriverInput d = ReadDriverInput(data, size);
  unlink(kDumpFileName);
  if (d.imageSize != 0) WriteDumpFile(d.image, d.imageSize);
  const std::vector<ProcessDetails> records = ImageRecords(d.image, d.imageSize);
  const std::vector<Os2TestProcess> processes = FakeProcesses(records);
  Os2TestSetProcesses(processes.data(), ULONG(processes.size()));
  SetOrUnset("VELTRAKS_PSTAT", d.mode);
  SetOrUnset("DENLO_LANGUAGE", d.language);
  std::vector<std::string> arguments = {"denlo"};
  arguments.insert(arguments.end(), d.arguments.begin(), d.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  RunDriver(d, int(arguments.size()), argv.data());
  Os2TestSetProcesses(nullptr, 0);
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
  base::StoreLittleEndian(&area[kAreaSizeField], declared);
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

  // In a buffer of 1 to 64 bytes: as many of the rule's pieces as fit whole.
  const size_t room = 1 + uint8_t(c) % 64;
  char* shown = static_cast<char*>(std::malloc(room));
  PrintableName(a.bytes, shown, room);
  FUZZ_CHECK(std::memchr(shown, 0, room) != nullptr);
  std::string fitting;
  for (const std::string& piece : printable::ShownPieces(first)) {
    if (fitting.size() + piece.size() >= room) break;
    fitting += piece;
  }
  FUZZ_CHECK(shown == fitting);
  std::free(shown);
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
  FUZZ_CHECK(fields.nameOffset <= size && fields.nameLength <= size - fields.nameOffset);
  FUZZ_CHECK(std::string(line.bytes + fields.nameOffset, fields.nameLength) == model.name);
  for (const StatField& k : kKeptFields) {
    if (k.isSigned) FUZZ_CHECK(fields.*k.asSigned == expected.*k.asSigned);
    if (!k.isSigned) FUZZ_CHECK(fields.*k.asUnsigned == expected.*k.asUnsigned);
  }
  FUZZ_CHECK(fields.exitSignal == ExitSignalModel(std::string(line.bytes, size), model.end));
  FUZZ_CHECK(!Os2ParseStat(nullptr, size, &fields) && !Os2ParseStat(line.bytes, size, nullptr));
}

const FuzzEntry kFuzzEntries[] = {
    {"dump", FuzzDumpImage},
    {"driver", FuzzDriver},
    {"message", FuzzMessageArea},
    {"text", FuzzTextHelpers},
    {"stat", FuzzStatLine},
};
const size_t kFuzzEntryCount = sizeof kFuzzEntries / sizeof kFuzzEntries[0];
