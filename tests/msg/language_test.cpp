// SPDX-License-Identifier: MIT
// The system language: the mark of the system level file and the answer
// letters of the system's message 0 through the rules, the files that are
// never waited for or that cannot be read, and the locale in their place.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "msg.h"
#include "os2test.h"
#include "other_user.h"
#include "system_language.h"
#include "test_files.h"

using namespace denlo::os2;
using namespace denlo::msg;

namespace {

using namespace testfiles;

TEST_F(SystemLanguage, MapsMarkAndAnswerLettersThroughTheRules) {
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
  ASSERT_STREQ(QuerySystemLanguage(), "deu");
  WriteSysLevel(46, 'G');
  EXPECT_STREQ(QuerySystemLanguage(), "eng") << "no byte 46";
  WriteSysLevel(0, 'G');
  EXPECT_STREQ(QuerySystemLanguage(), "eng") << "empty";

  // A name that cannot be opened (a socket) stands for a missing file; the
  // locale alone would say German.
  setenv("LANG", "de_DE.UTF-8", 1);
  std::string path = SysLevelPath();
  std::remove(path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_STREQ(QuerySystemLanguage(), "eng");
  close(s);
}

// The lowest free descriptor: a file left open moves it up.
int LowestFreeDescriptor() {
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

TEST_F(SystemLanguage, TheSystemLevelFileIsClosedOnEveryPath) {
  const struct {
    size_t size;
    bool letters;
  } cases[] = {{47, true}, {46, true}, {47, false}};
  for (const auto& c : cases) {
    WriteSysLevel(c.size, 'G');
    Os2TestSetSystemMessage0("J N A W I\r\n", c.letters);
    const int before = LowestFreeDescriptor();
    QuerySystemLanguage();
    EXPECT_EQ(LowestFreeDescriptor(), before) << c.size << " " << c.letters;
  }
}

// What QuerySystemLanguage answers in a fork of this test, after `prepare`
// there; "unstarted: " and why, when the fork cannot be prepared. An alarm
// ends a look that waits: "waited".
std::string LanguageInFork(const std::function<std::string()>& prepare = nullptr) {
  testrun::Options prepared;
  prepared.prepare = prepare;
  const testrun::Outcome o = testrun::RunInFork([] {
    alarm(20);
    const char* code = QuerySystemLanguage();
    return std::strcmp(code, "deu") == 0 ? 0 : std::strcmp(code, "eng") == 0 ? 1 : 2;
  }, prepared);
  if (!o.unstarted.empty()) return "unstarted: " + o.unstarted;
  if (o.signal != 0) return "waited";
  const char* const answers[] = {"deu", "eng", "other"};
  return o.code >= 0 && o.code <= 2 ? answers[o.code] : testrun::Describe(o);
}

// A FIFO or a device where the system level file stands is never read: it
// gives English at once, whether or not a writer holds the FIFO open, where
// the locale alone would give German.
TEST_F(SystemLanguage, AFifoOrADeviceThereGivesEnglishAndNeverWaits) {
  setenv("LANG", "de_DE.UTF-8", 1);
  const std::string path = SysLevelPath();
  ASSERT_EQ(LanguageInFork(), "deu") << "the locale, with no file there";
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(LanguageInFork(), "eng") << "a FIFO without a writer";
  const int writer = open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(LanguageInFork(), "eng") << "a FIFO with an idle writer";
  close(writer);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
  EXPECT_EQ(LanguageInFork(), "eng") << "a device";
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
  ASSERT_EQ(chmod(boot.path().c_str(), 0755), 0);
  const std::string root = boot.path();
  for (const char* d : {"/os2", "/os2/install"}) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
  const std::string path = root + "/os2/install/syslevel.os2";
  std::string data(47, '\0');
  data[46] = 'G';
  ASSERT_TRUE(WriteFile(path, data));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  setenv("LANG", "de_DE.UTF-8", 1);
  Os2TestMapDrive('C', root.c_str());
  const auto asNobody = [&root]() -> std::string {
    const std::string refused = otheruser::Become(otheruser::kNobody)();
    if (!refused.empty()) return refused;
    return access(root.c_str(), X_OK) == 0 ? "" : "user 65534 cannot reach " + root;
  };
  const std::string readable = LanguageInFork(asNobody);
  if (readable.rfind("unstarted: ", 0) == 0) {
    Os2TestMapDrive('C', dir_.c_str());
    GTEST_SKIP() << readable;
  }
  EXPECT_EQ(readable, "deu") << "the file, readable";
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
    ASSERT_EQ(chmod(at.c_str(), st.st_mode & 07777), 0);
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(chmod((root + "/os2").c_str(), 0700), 0);
  EXPECT_EQ(LanguageInFork(asNobody), "eng") << "no file, in a directory that hides whether";
  ASSERT_EQ(rmdir((root + "/os2/install").c_str()), 0);
  ASSERT_EQ(rmdir((root + "/os2").c_str()), 0);
  EXPECT_EQ(LanguageInFork(asNobody), "deu") << "nothing there: the locale";
  Os2TestMapDrive('C', dir_.c_str());
}

TEST_F(SystemLanguage, TheLocaleIsTheSystemLanguageWithoutARealFile) {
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
  Os2TestResetSystemLanguage();
  for (const Case& c : cases) {
    const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const char* const values[] = {c.all, c.messages, c.lang};
    for (int i = 0; i < 3; ++i) {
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
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {sizeof code / sizeof code[0], code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         syscall(__NR_memfd_create, "probe", 0) == -1 && errno == ENOSYS;
}

TEST_F(SystemLanguage, TheLocaleCountsWhereMemfdIsRefused) {
  testrun::Options refused;
  refused.prepare = [] { return RefuseMemfd() ? "" : std::string("no seccomp filter here"); };
  const testrun::Outcome o = testrun::RunInFork([] {
    setenv("LANG", "de_DE.UTF-8", 1);
    return std::strcmp(QuerySystemLanguage(), "deu") == 0 ? 0 : 1;
  }, refused);
  if (!o.unstarted.empty()) GTEST_SKIP() << o.unstarted;
  EXPECT_EQ(o.code, 0) << "German locale, no memfd: not German; " << testrun::Describe(o);
}

// The order of the rules decides only between rows that take the same
// mark, and only where a row for any answer letters ("*") would take the
// place of one that wants letters of its own: for F and H. The digit zero's
// two rows both want letters, so their order decides nothing.
TEST(LanguageRules, ForFAndHTheRowThatWantsLettersComesBeforeTheRowForAny) {
  for (char mark : {'F', 'H'}) {
    SCOPED_TRACE(std::string("mark ") + mark);
    std::vector<const LanguageRule*> rows;
    for (const LanguageRule* rule = LanguageRuleTable; rule->letters != nullptr; ++rule) {
      if (std::strchr(rule->letters, mark) != nullptr) rows.push_back(rule);
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STRNE(rows[0]->pattern, "*") << rows[0]->code;
    EXPECT_STREQ(rows[1]->pattern, "*") << rows[1]->code;
  }
}

}  // namespace
