// VELKCgiLoginUserCurrentLog: the current connections as one block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "maint_fixture.h"
#include "velkcgi/platform/vlibc.h"

namespace {

struct Listed {
  int ret = -1;
  std::vector<ConnectionEntry> entries;  // pointers into block
  ConnectionEntry* block = nullptr;
};

// A process that holds a flock of the given mode on path, for holdUs
// microseconds (0: until killed); returns once the lock is held.
pid_t HoldLock(const char* path, int mode, useconds_t holdUs) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, mode) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    if (holdUs == 0) pause();
    usleep(holdUs);
    _exit(0);
  }
  close(ready[1]);
  char c;
  bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return held ? holder : -1;
}

class MaintConnList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.ok); }
  void TearDown() override { free(got.block); }

  // Sets the session's last access to now - age seconds.
  void Age(const std::string& id, time_t age) {
    struct timespec times[2] = {{time(nullptr) - age, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, s.TimeFile(id).c_str(), times, 0), 0);
  }
  void List() {
    free(got.block);
    got = Listed();
    got.ret = VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, &got.block);
    for (int i = 0; i < got.ret; ++i) got.entries.push_back(got.block[i]);
  }
  std::vector<std::string> Users() const {
    std::vector<std::string> u;
    for (const auto& e : got.entries) u.push_back(e.user);
    return u;
  }
  bool LogHas(const std::string& text) const {
    for (const auto& l : s.root.Log()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  mt::Store s;
  Listed got;
};

TEST_F(MaintConnList, EntriesAndTextsInOneBlock) {
  s.Lines({mt::Record("alice", "AliceSid1", {{"host", "10.0.0.1"}}),
           mt::Record("bob", "BobSid1", {{"pos", "4"}, {"host", "fe80::1"}})});
  s.Touch("AliceSid1");
  s.Touch("BobSid1");
  List();
  ASSERT_EQ(got.ret, 2) << s.root.Read("/.velkcgi.log");
  const ConnectionEntry& a = got.entries[0];
  EXPECT_EQ(a.type, 9);
  EXPECT_EQ(a.kind, 1);
  EXPECT_STREQ(a.host, "10.0.0.1");
  EXPECT_STREQ(a.user, "alice");
  EXPECT_STREQ(a.appName, "Hubvault Manager");
  EXPECT_EQ(got.entries[1].kind, 4);
  EXPECT_STREQ(got.entries[1].appName, "Surveillance Deck");
  EXPECT_STREQ(got.entries[1].host, "fe80::1");

  // connTime: the access-time file's creation (status change) time.
  struct stat st;
  ASSERT_EQ(stat(s.TimeFile("AliceSid1").c_str(), &st), 0);
  char expect[20];
  struct tm tm;
  strftime(expect, sizeof expect, "%Y/%m/%d %H:%M:%S", localtime_r(&st.st_ctime, &tm));
  EXPECT_STREQ(a.connTime, expect);

  // Every text lies after the array, inside the one block.
  const char* begin = reinterpret_cast<const char*>(got.block + 2);
  const char* end = reinterpret_cast<const char*>(got.block) + malloc_usable_size(got.block);
  for (const auto& e : got.entries) {
    for (const char* t : {e.connTime, e.host, e.user, e.appName}) {
      EXPECT_TRUE(t >= begin && t < end);
    }
  }
}

TEST_F(MaintConnList, KindsAndTheirNames) {
  const char* names[] = {"",           "Hubvault Manager",  "File Deck",
                         "Audio Deck", "Surveillance Deck", "Download Deck"};
  std::vector<std::string> lines;
  const std::vector<std::string> pos = {"1", "2", "3", "4", "5", "7", "0", "", "01", "2x"};
  for (size_t i = 0; i < pos.size(); ++i) {
    std::string id = "Sid" + std::to_string(i);
    lines.push_back(mt::Record("u" + std::to_string(i), id, {{"pos", pos[i]}}));
    s.Touch(id);
  }
  s.Lines(lines);
  List();
  ASSERT_EQ(got.ret, static_cast<int>(pos.size()));
  for (size_t i = 0; i < pos.size(); ++i) {
    int kind = i < 5 ? static_cast<int>(i) + 1 : 0;
    EXPECT_EQ(got.entries[i].kind, kind) << "pos '" << pos[i] << "'";
    EXPECT_STREQ(got.entries[i].appName, names[kind]) << "pos '" << pos[i] << "'";
  }
  EXPECT_TRUE(LogHas("File content error. Line:5"));  // "pos" 7
  EXPECT_FALSE(LogHas("File content error. Line:4"));
}

TEST_F(MaintConnList, IdleLimitIsThreeHours) {
  s.Lines({mt::Record("alice", "AliceSid1"), mt::Record("bob", "BobSid1")});
  s.Touch("AliceSid1");
  s.Touch("BobSid1");
  // The same second must be seen throughout, or the case is run again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    time_t before = time(nullptr);
    Age("AliceSid1", 10800);
    Age("BobSid1", 10801);
    List();
    if (time(nullptr) == before) break;
  }
  EXPECT_EQ(Users(), std::vector<std::string>{"alice"});
}

TEST_F(MaintConnList, LeftOutApplicationsAndUnsoundLines) {
  std::vector<std::string> lines;
  const char* apps[] = {"VELK.CMS",         "VELK.CMS.Client",          "VELK.CMS.Client.Machine",
                        "VELK.CMS.ClientX", "VELK.CMS.Client.Machine2", "VELK.CMSx",
                        "velk.cms"};
  for (size_t i = 0; i < 7; ++i) {
    std::string id = "App" + std::to_string(i);
    lines.push_back(mt::Record(std::string("app") + std::to_string(i), id, {{"app", apps[i]}}));
    s.Touch(id);
  }
  lines.push_back("garbage");
  lines.push_back(mt::Record("notime", "NoTime1"));
  lines.push_back(R"({"host":"h","name":"nopos","id":"NoPos1"})");
  lines.push_back(mt::Record("dotdot", "../x"));
  lines.push_back(mt::Record("long", "Long1", {{"extra", std::string(800, 'z')}}));
  for (const char* id : {"NoPos1", "Long1"}) s.Touch(id);
  vt::WriteFile(s.root.Path("/usr/velk/etc/private/session/x"), "", 0600);
  s.Lines(lines);
  List();
  EXPECT_EQ(Users(), (std::vector<std::string>{"app3", "app4", "app5", "app6"}));
  EXPECT_TRUE(LogHas("Get session access time failed"));
}

TEST_F(MaintConnList, EmptyListStillHandsOutABlock) {
  s.Lines({});
  List();
  EXPECT_EQ(got.ret, 0);
  EXPECT_NE(got.block, nullptr);
  s.Lines({mt::Record("old", "OldSid1")});
  s.Touch("OldSid1");
  Age("OldSid1", 20000);
  List();
  EXPECT_EQ(got.ret, 0);
  EXPECT_NE(got.block, nullptr);
}

TEST_F(MaintConnList, Failures) {
  ConnectionEntry* out = nullptr;
  EXPECT_EQ(VELKCgiLoginUserCurrentLog(nullptr, &out), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, nullptr), -1);
  EXPECT_EQ(VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, &out), -1);  // no store yet
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);

  s.Lines({mt::Record("alice", "AliceSid1")});
  s.Touch("AliceSid1");
  ConnectionEntry held{};
  out = &held;
  EXPECT_EQ(VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, &out), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(out, &held);

  // A writer that keeps the store's lock beyond the list's short wait: the
  // list gives up (test builds shorten the wait to 21 ms).
  setenv("VELKCGI_LOCK_SLEEP_US", "1000", 1);
  pid_t holder = HoldLock(s.ctx.szLockFile, LOCK_EX, 0);
  ASSERT_GT(holder, 0);
  out = nullptr;
  EXPECT_EQ(VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, &out), -1);
  EXPECT_TRUE(LogHas("flock Failed."));
  unsetenv("VELKCGI_LOCK_SLEEP_US");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(VELKCgiLoginUserCurrentLog(s.ctx.szSessFile, &out), 1);
  free(out);
}

// A record whose identifier, name or address holds a NUL would be listed
// under its prefix: it is a garbled line, as everywhere else.
TEST_F(MaintConnList, RecordsWithANulAreNotListed) {
  using std::string_literals::operator""s;
  s.Lines({mt::Record("alice", "abc\0x"s), mt::Record("bob", "abc"),
           mt::Record("carol\0x"s, "CarolSid1"),
           mt::Record("dave", "DaveSid1", {{"host", "10.0.0.1\0x"s}})});
  for (const char* id : {"abc", "CarolSid1", "DaveSid1"}) s.Touch(id);
  List();
  EXPECT_EQ(got.ret, 1);
  EXPECT_EQ(Users(), (std::vector<std::string>{"bob"}));
}

// A rewrite holds the store's lock for moments: the list waits for it
// instead of answering "not available", and other readers (a shared lock
// held meanwhile) never stop it.
TEST_F(MaintConnList, WaitsForAWriterAndListsBesideReaders) {
  s.Lines({mt::Record("alice", "AliceSid1")});
  s.Touch("AliceSid1");
  for (int mode : {LOCK_EX, LOCK_SH}) {
    // the writer lets go soon; readers stay
    pid_t holder = HoldLock(s.ctx.szLockFile, mode, mode == LOCK_EX ? 200000 : 5000000);
    ASSERT_GT(holder, 0);
    List();
    EXPECT_EQ(got.ret, 1) << mode;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
}

}  // namespace
