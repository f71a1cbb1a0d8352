// VelkCgiLoginWriteLog: the login events read back from the system log, and
// the browser counts with their lock file in "/tmp".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "maint/maint_internal.h"
#include "maint_fixture.h"
#include "support/child.h"

namespace {

// The entries of the stand-in's event log: fields after TIME, tab-separated.
std::vector<std::string> Events(const vt::TempRoot& root) {
  std::vector<std::string> out;
  // The first field is the time, which differs from run to run, so it is cut off to allow exact
  // comparison. In a line without a tab, find gives npos, and npos + 1 wraps to 0, so the whole
  // line is kept.
  std::istringstream in(root.Read("/var/log/velk/events.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find('\t') + 1));
  return out;
}

// Runs the call in a child, so that the request variables in env are set for that one call and
// don't carry over to the next. The function's result comes back in ret, which means something
// only when returned is true.
vt::ChildResult WriteLog(std::vector<std::pair<std::string, std::string>> env, int withAddr,
                         const char* user, const char* detail) {
  vt::ChildOptions opts;
  opts.env = std::move(env);
  return vt::RunChild(opts, [=] { return VelkCgiLoginWriteLog(withAddr, user, detail); });
}

const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/140.0";

class MaintLoginLog : public ::testing::Test {
 protected:
  // Counting is allowed from the start; a test that needs it off overwrites this file.
  void SetUp() override { root.Write("/etc/velkinfo.conf", "join_user_data_collect=\"yes\"\n"); }
  std::string Counts() const { return root.Read("/usr/velk/etc/user.data/user.agent"); }
  vt::TempRoot root;
};

// The event number follows from what is known: address and detail give 0x11800101, address alone
// 0x11800102, and no address 0x11800103, which drops the detail too. Asking for the address while
// REMOTE_ADDR is unset ends the same as not asking. Each expected line has six tabs, since missing
// values leave empty fields at the end.
TEST_F(MaintLoginLog, EventsByAddressAndDetail) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    int withAddr;
    const char* detail;
    const char* event;
  } rows[] = {
      {{{"REMOTE_ADDR", "192.168.1.20"}},
       1,
       "via OTP",
       "1\t1\t0x11800101\talice\tvia OTP\t192.168.1.20\t"},
      {{{"REMOTE_ADDR", "192.168.1.20"}}, 1, nullptr, "1\t1\t0x11800102\talice\t192.168.1.20\t\t"},
      {{{"REMOTE_ADDR", "192.168.1.20"}}, 0, "via OTP", "1\t1\t0x11800103\talice\t\t\t"},
      {{}, 1, "via OTP", "1\t1\t0x11800103\talice\t\t\t"},
  };
  // The rows share one root, so the log grows by one line per call and n is the length expected so
  // far, 4 after the loop.
  int n = 0;
  for (const Row& row : rows) {
    vt::ChildResult r = WriteLog(row.env, row.withAddr, "alice", row.detail);
    ASSERT_TRUE(r.returned) << r.err;
    EXPECT_EQ(r.ret, 0) << row.event;
    std::vector<std::string> events = Events(root);
    ASSERT_EQ(events.size(), static_cast<size_t>(++n));
    EXPECT_EQ(events.back(), row.event);
  }
  // A null user is refused before anything is logged, so the log still has n lines.
  vt::ChildResult r = WriteLog({{"REMOTE_ADDR", "192.168.1.20"}}, 1, nullptr, "x");
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(Events(root).size(), static_cast<size_t>(n));
}

TEST_F(MaintLoginLog, CountsBrowsersOnlyWhenAllowedAndTheAddressIsLogged) {
  std::vector<std::pair<std::string, std::string>> env = {{"REMOTE_ADDR", "10.0.0.7"},
                                                          {"HTTP_USER_AGENT", kUserAgent}};
  ASSERT_EQ(WriteLog(env, 1, "alice", nullptr).ret, 0);
  ASSERT_EQ(WriteLog(env, 1, "bob", "d").ret, 0);
  EXPECT_EQ(Counts(), std::string(kUserAgent) + "=\"2\"\n");
  ASSERT_EQ(WriteLog(env, 0, "carol", nullptr).ret, 0);  // address not wanted: no count
  ASSERT_EQ(
      WriteLog({{"REMOTE_ADDR", "10.0.0.7"}, {"HTTP_USER_AGENT", ""}}, 1, "dave", nullptr).ret, 0);
  EXPECT_EQ(Counts(), std::string(kUserAgent) + "=\"2\"\n");
  // Turning the setting off stops further counting but leaves the stored count at 2. The event is
  // logged regardless, which makes five in all.
  root.Write("/etc/velkinfo.conf", "join_user_data_collect=\"no\"\n");
  ASSERT_EQ(WriteLog(env, 1, "erin", nullptr).ret, 0);
  EXPECT_EQ(Counts(), std::string(kUserAgent) + "=\"2\"\n");
  EXPECT_EQ(Events(root).size(), 5u);

  // The lock file stays behind after use. lstat looks at the name itself, so a link there would
  // not pass for a regular file.
  struct stat st;
  ASSERT_EQ(lstat(root.Path("/tmp/user_agent.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MaintLoginLog, CountDirectoryIsMadeWhenMissing) {
  vt::Sh("rm -rf " + root.Path("/usr/velk/etc/user.data"));
  ASSERT_EQ(
      WriteLog({{"REMOTE_ADDR", "10.0.0.7"}, {"HTTP_USER_AGENT", "curl/8"}}, 1, "a", nullptr).ret,
      0);
  EXPECT_EQ(Counts(), "curl/8=\"1\"\n");
}

// A link, a FIFO or another user's file at the lock's name in "/tmp" is not
// followed, not waited on and not trusted: the count is skipped, the event
// is still logged.
TEST_F(MaintLoginLog, PlantedLockFileIsNotTrusted) {
  const std::string lock = root.Path("/tmp/user_agent.lock");
  const std::string target = root.Path("/etc/created-through-link");
  struct Case {
    const char* what;
    std::string make;
  } cases[] = {
      {"dangling link", "ln -s " + target + " " + lock},
      {"link to a file", "touch " + target + " && ln -s " + target + " " + lock},
      {"fifo", "mkfifo " + lock},
      {"another user's file", "touch " + lock + " && chown 65534 " + lock},
  };
  for (const Case& c : cases) {
    if (c.what == std::string("another user's file") && geteuid() != 0) continue;  // needs chown
    // Both names are cleared because rm on a link leaves its target, and a leftover lock would
    // make the next ln or mkfifo fail.
    vt::Sh("rm -f " + lock + " " + target);
    ASSERT_EQ(vt::Sh(c.make), 0) << c.what;
    vt::ChildOptions opts;
    opts.env = {{"REMOTE_ADDR", "10.0.0.7"}, {"HTTP_USER_AGENT", kUserAgent}};
    // Opening a FIFO can block until the other end is opened; the limit turns such a wait into a
    // failed case instead of a hung test.
    opts.timeout_ms = 10000;
    vt::ChildResult r =
        vt::RunChild(opts, [] { return VelkCgiLoginWriteLog(1, "alice", nullptr); });
    ASSERT_TRUE(r.returned) << c.what << " " << r.err;
    EXPECT_EQ(r.ret, 0) << c.what;
    EXPECT_TRUE(r.Logged("VelkCgiBeginCriticalSection Failed.")) << c.what;
    EXPECT_EQ(Counts(), "") << c.what;
    struct stat st;
    // The target may exist only where the setup command created it. After the dangling link, its
    // presence would mean that the lock was opened, and so created, through the link.
    bool targetExists = lstat(target.c_str(), &st) == 0;
    EXPECT_EQ(targetExists, c.what == std::string("link to a file")) << c.what;
  }
}

TEST(MaintPrivateLock, OwnerOnlyEvenWithAnOpenUmask) {
  vt::TempRoot root;
  const std::string path = root.Path("/tmp/own.lock");
  // With umask 0 nothing masks the mode, so 0600 has to come from the call itself. The umask is
  // process-wide and is restored before the first ASSERT, which could leave the test early.
  mode_t old = umask(0);
  int fd = velk::LockPrivateFile(path, 0);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Held: a second attempt from another open file fails in time.
  EXPECT_EQ(velk::LockPrivateFile(path, 0), -1);
  // Closing the descriptor releases the lock, so the next attempt succeeds although the file still
  // exists.
  close(fd);
  int again = velk::LockPrivateFile(path, 0);
  EXPECT_GE(again, 0);
  close(again);
  // A negative wait gives -2, distinct from the -1 of a lock that is held, even though the lock is
  // free here.
  EXPECT_EQ(velk::LockPrivateFile(path, -1), -2);
}

}  // namespace
