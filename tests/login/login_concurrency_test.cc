// Many logins: identifiers never repeat, concurrent logins leave whole
// records, and a session's access-time file exists before its record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "login/login_internal.h"
#include "login_fixture.h"
#include "support/wait.h"

namespace {

TEST(LoginMany, TenThousandLoginsTenThousandIdentifiers) {
  loginfx::World w;
  constexpr int kLogins = 10000;
  vt::ChildOptions o;
  o.env = loginfx::Request(loginfx::kClient, "enable_velk_token=yes");
  o.timeout_ms = 120000;
  std::string store = w.root().Path(loginfx::kStore);
  std::string atimes = w.root().Path(loginfx::kAccessDir);
  vt::ChildResult r = vt::RunChild(o, [&] {
    CgiContext ctx{};
    if (!VelkCgiInitEx(&ctx, 30, 0, "current.users", "/tmp")) return 99;
    for (int i = 0; i < kLogins; ++i) {
      // The store is emptied now and then so the uniqueness check stays cheap.
      if (i % 200 == 0) {
        truncate(store.c_str(), 0);
        vt::Sh("find '" + atimes + "' -type f -delete");
      }
      LoginInfo info = loginfx::Info("alice", nullptr, 0);
      char sid[128];
      if (VelkCgiLoginNoAuth(&ctx, sid, sizeof sid, &info) != 1) return 1;
      printf("%s %s\n", sid, VelkCgiGetOption(&ctx, VELKCGI_OPT_VELKTOKEN, "?"));
    }
    VelkCgiFree(&ctx);
    return 0;
  });
  ASSERT_TRUE(r.returned) << r.err;
  ASSERT_EQ(r.ret, 0) << r.LogText();
  std::set<std::string> sids, tokens;
  std::istringstream in(r.out);
  std::string sid, token;
  int n = 0;
  while (in >> sid >> token) {
    ++n;
    ASSERT_LE(sid.size(), 99u) << sid;
    ASSERT_GE(sid.size(), 24u) << sid;
    ASSERT_TRUE(loginfx::InAlphabet(sid, ":/")) << sid;
    ASSERT_TRUE(velk::IsValidSid(sid.c_str())) << sid;
    ASSERT_TRUE(loginfx::InAlphabet(token, "~!@#$%^&*(){}[]=:/,;?+'\"\\")) << token;
    ASSERT_LE(token.size(), 99u);
    sids.insert(sid);
    tokens.insert(token);
  }
  EXPECT_EQ(n, kLogins);
  EXPECT_EQ(sids.size(), static_cast<size_t>(kLogins));
  EXPECT_EQ(tokens.size(), static_cast<size_t>(kLogins));
}

TEST(LoginMany, TwentyProcessesAtOnceLeaveTwentyWholeSessions) {
  loginfx::World w;
  constexpr int kProcs = 20;
  // The store's directories exist, as after the appliance's first request.
  w.root().Mkdir("/usr/velk/etc/private/session", 0700);
  w.root().Mkdir(loginfx::kAccessDir, 0700);
  std::vector<int> codes = loginfx::AtOnce(
      kProcs,
      [](int i) {
        std::string addr = "10.0.1." + std::to_string(i + 1);
        setenv("REMOTE_ADDR", addr.c_str(), 1);
        setenv("REQUEST_METHOD", "GET", 1);
        setenv("QUERY_STRING", "enable_velk_token=yes", 1);
      },
      [](int i, CgiContext* ctx) {
        LoginInfo info = loginfx::Info(i % 2 ? "alice" : "admin", i % 2 ? "pw-alice" : "pw-admin",
                                       VELKCGI_LOGIN_ADMIN | VELKCGI_LOGIN_LOCAL);
        char sid[128];
        int ret = VelkCgiLogin(ctx, sid, sizeof sid, &info);
        return ret == 1 ? 0 : 10 - ret;
      });
  ASSERT_EQ(codes.size(), static_cast<size_t>(kProcs));
  for (int code : codes) EXPECT_EQ(code, 0) << "child exit";
  std::vector<std::string> lines = w.StoreLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs)) << w.root().Read(loginfx::kStore);
  std::set<std::string> ids, hosts;
  for (const std::string& l : lines) {
    std::string id = loginfx::Key(l, "id");
    ASSERT_TRUE(velk::IsValidSid(id.c_str())) << l;
    ids.insert(id);
    hosts.insert(loginfx::Key(l, "host"));
    EXPECT_TRUE(w.root().Exists(std::string(loginfx::kAccessDir) + "/" + id)) << id;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs));
  EXPECT_EQ(hosts.size(), static_cast<size_t>(kProcs));
  EXPECT_EQ(vt::Sh("test $(ls -A '" + w.root().Path(loginfx::kAccessDir) + "' | wc -l) -eq 20"), 0)
      << vt::Sh("ls -la '" + w.root().Path(loginfx::kAccessDir) + "' >&2");
}

// A login makes its access-time file and appends its line under the store's
// exclusive lock. While another process (a sweep) holds that lock, neither
// is there, so the sweep can neither drop a line whose file is still to come
// nor remove a file whose line is still to come; once the lock is free both
// appear.
TEST(LoginMany, AccessTimeFileAndRecordAppearTogetherUnderTheLock) {
  loginfx::World w;
  w.root().Mkdir("/usr/velk/etc/private/session", 0700);
  std::string lockPath = w.root().Path(std::string(loginfx::kStore) + ".lock");
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(lock);
    vt::StartPam();
    setenv("REMOTE_ADDR", loginfx::kClient, 1);
    setenv("REQUEST_METHOD", "GET", 1);
    CgiContext ctx{};
    if (!VelkCgiInitEx(&ctx, 30, 0, "current.users", "/tmp")) _exit(2);
    LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL);
    char sid[128];
    _exit(VelkCgiLoginEx(&ctx, sid, sizeof sid, &info) == 1 ? 0 : 1);
  }
  std::string dir = w.root().Path(loginfx::kAccessDir);
  // The login is at the lock (the parent holds it) before anything is looked at.
  EXPECT_TRUE(vt::WaitUntil([&] { return vt::WaitsForLock(pid, lockPath); }))
      << "the login did not come to wait for the store's lock";
  EXPECT_NE(vt::Sh("test -n \"$(ls -A '" + dir + "' 2>/dev/null)\""), 0)
      << "an access-time file appeared while another process held the lock";
  EXPECT_TRUE(w.StoreLines().empty()) << "the record waits for the lock";
  flock(lock, LOCK_UN);
  close(lock);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(w.StoreLines().size(), 1u);
  EXPECT_EQ(vt::Sh("test $(ls -A '" + dir + "' | wc -l) -eq 1"), 0);
}

}  // namespace
