// The store's owner under the faults and the load that a shared appliance
// brings: a read-only store, a store that cannot be read at all, a lock
// that cannot be had, an access-time directory others can list, and a
// login beside page loads that never leave the lock free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "session/store.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/wait.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSessionDir = "/usr/velk/etc/private/session";

// In a child: the check of session sid, then (unless sid is empty) the
// logout of "s0" and a second check of s0, printed as
//   check=<r> fault=<f> logout=<r> after=<r>
int CheckAndLogout(const char* sid) {
  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 101;
  AuthRequest req{VELKCGI_AUTH_USER, 0};
  char user[64] = "";
  int check = VelkCgiIsAuthorizedEx(&ctx, sid, user, sizeof user, &req, nullptr);
  int fault = VelkCgiAuthStoreFault();
  char name[1024] = "";
  int logout = VelkCgiLogoutEx(&ctx, "s0", name);
  int after = VelkCgiIsAuthorizedEx(&ctx, "s0", user, sizeof user, &req, nullptr);
  printf("check=%d fault=%d logout=%d after=%d", check, fault, logout, after);
  fflush(stdout);
  VelkCgiFree(&ctx);
  return 0;
}

vt::ChildOptions Request() {
  vt::ChildOptions o;
  o.env = {{"REMOTE_ADDR", authfx::kClient}, {"REQUEST_METHOD", "GET"}};
  return o;
}

// On a read-only store the session pages still open; the logout cannot
// remove the session and says so, and the session still opens pages.
TEST(StoreOwner, ReadOnlyStoreAnswersTheCheckAndLogoutSaysItFailed) {
  if (!vt::CanMount()) GTEST_SKIP() << "needs root and a private mount namespace (CAP_SYS_ADMIN)";
  authfx::Store s;
  s.Add(authfx::Store::Session("s0", "alice"));
  s.Add(authfx::Store::Session("s1", "alice"), 60);
  // The lock file exists, as on a device that has served a request.
  s.root().Write(authfx::kLock, "", 0600);
  const std::string before = s.Text();
  const std::string dir = s.Path(kSessionDir);
  const time_t atime = authfx::Store::Atime(s.AccessPath("s1"));
  auto r = vt::RunChild(Request(), [&] {
    if (!vt::PrivateMounts() ||
        mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return 100;
    return CheckAndLogout("s1");
  });
  ASSERT_EQ(0, r.ret) << r.err << r.LogText();
  EXPECT_EQ("check=1 fault=0 logout=0 after=1", r.out) << r.LogText();
  EXPECT_EQ(before, s.Text());
  EXPECT_EQ(atime, authfx::Store::Atime(s.AccessPath("s1"))) << "nothing could be written";
  EXPECT_NE(r.LogText().find("access time of a session could not be refreshed"), std::string::npos)
      << r.LogText();
}

// A store that is there and cannot be read, or whose lock is not had in
// time, is the system's fault, which the program can tell from "not
// signed in"; a store not made yet holds no session and is no fault.
TEST(StoreOwner, FaultOfTheStoreIsToldApartFromNotSignedIn) {
  struct Row {
    const char* what;
    int fault;
    std::function<void(authfx::Store&)> before;  // in the parent
    std::function<bool()> in_child;              // before the check
  };
  const bool root = geteuid() == 0;
  int held = -1;
  const Row rows[] = {
      {"a sound store", VELKCGI_STORE_OK, nullptr, nullptr},
      {"no store yet", VELKCGI_STORE_OK,
       [](authfx::Store& s) { unlink(s.Path(authfx::kStore).c_str()); }, nullptr},
      {"no descriptor left", VELKCGI_STORE_UNREADABLE, nullptr,
       [] {
         // The context is made; then every descriptor is used up.
         struct rlimit rl = {16, 16};
         if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
         while (dup(0) >= 0) {
         }
         return true;
       }},
      {"lock held by a writer for longer than the wait", VELKCGI_STORE_BUSY,
       [&held](authfx::Store& s) {
         held = VelkCgiBeginCriticalSection(s.Path(authfx::kLock).c_str(), 0);
       },
       nullptr},
      {"lock file of another user", VELKCGI_STORE_UNREADABLE,
       [root](authfx::Store& s) {
         s.root().Write(authfx::kLock, "", 0600);
         if (root && chown(s.Path(authfx::kLock).c_str(), 65534, 65534) != 0) ADD_FAILURE();
       },
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!root && row.what == rows[4].what) continue;  // cannot give a file away
    authfx::Store s;
    s.Add(authfx::Store::Session("s1", "alice"));
    if (row.before) row.before(s);
    vt::ChildOptions o = Request();
    o.env.emplace_back("VELKCGI_LOCK_SLEEP_US", "1000");
    auto r = vt::RunChild(o, [&] {
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 101;
      if (row.in_child && !row.in_child()) return 100;
      AuthRequest req{VELKCGI_AUTH_USER, 0};
      char user[64] = "";
      int check = VelkCgiIsAuthorizedEx(&ctx, "s1", user, sizeof user, &req, nullptr);
      return 10 * (check == VELKCGI_AUTH_OK_USER  ? 1
                   : check == VELKCGI_AUTH_DENIED ? 2
                                                  : 9) +
             VelkCgiAuthStoreFault();
    });
    if (held >= 0) VelkCgiEndCriticalSection(held);
    held = -1;
    const bool sound = row.what == rows[0].what;
    EXPECT_EQ((sound ? 10 : 20) + row.fault, r.ret) << r.LogText();
  }
}

// A directory of access-time files that others may list gives away every
// session's identifier: a pre-made one of ours is made owner-only before
// the first login, and one of another user is never used.
TEST(StoreOwner, AccessTimeDirectoryIsOwnerOnly) {
  for (mode_t mode : {0755, 0750, 0711}) {
    authfx::Store s;
    const std::string access = s.Path(authfx::kAccessDir);
    ASSERT_EQ(0, chmod(access.c_str(), mode));
    auto r = vt::RunChild(Request(), [] {
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 101;
      LoginInfo info{};
      info.user = "admin";
      char sid[128] = "";
      int login = VelkCgiLoginNoAuth(&ctx, sid, sizeof sid, &info);
      VelkCgiFree(&ctx);
      return login;
    });
    EXPECT_EQ(1, r.ret) << r.LogText();
    struct stat st;
    ASSERT_EQ(0, lstat(access.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777) << "pre-made with mode " << std::oct << mode;
  }
  if (geteuid() == 0) {
    authfx::Store s;
    const std::string access = s.Path(authfx::kAccessDir);
    ASSERT_EQ(0, chown(access.c_str(), 65534, 65534));
    auto r = vt::RunChild(Request(), [] {
      CgiContext ctx{};
      if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 101;
      LoginInfo info{};
      info.user = "admin";
      char sid[128] = "";
      return VelkCgiLoginNoAuth(&ctx, sid, sizeof sid, &info);
    });
    EXPECT_NE(1, r.ret) << "a login into another user's access-time directory";
    EXPECT_EQ("", s.Text());
    EXPECT_NE(r.LogText().find("access-time directory"), std::string::npos) << r.LogText();
  }
}

// What the page loaders and the login share: counts of the loaders' turns
// at the lock, in memory that every process of the test maps.
struct Board {
  std::atomic<int> stop{0};
  std::atomic<int> holders{0};
  std::atomic<long> turns{0};
  std::atomic<long> queued_at{-1};  // turns when a loader first saw the login queued
  std::atomic<long> seen_at{-1};    // the first turn that found the login's line
};

// A writer holds the gate beside the lock file exclusively while it waits.
bool WriterQueued(const std::string& gate) {
  int fd = open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool queued = flock(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);
  return queued;
}

// A page loader: takes the store's shared lock again and again, and holds
// it each time until another loader holds it too, so that the lock is never
// free between loaders; it lets go early only for a writer that is queued.
[[noreturn]] void Loader(Board* b, const std::string& gate, const std::string& marker) {
  CgiContext ctx{};
  if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) _exit(101);
  const velk::session::Store store(&ctx);
  while (b->stop.load() == 0) {
    velk::session::StoreLock lock;
    if (store.Share(&lock) != 0) _exit(102);
    const long turn = ++b->turns;
    ++b->holders;
    long none = -1;
    if (b->seen_at.load() < 0 && vt::ReadFile(store.file()).find(marker) != std::string::npos)
      b->seen_at.compare_exchange_strong(none, turn);
    // A loader leaves only while another one is counted as holding, and
    // the count drops by one at a time, so two that both saw the other
    // cannot leave together and free the lock between them.
    for (;;) {
      if (b->stop.load() != 0) {
        --b->holders;
        break;
      }
      if (WriterQueued(gate)) {
        long unset = -1;
        b->queued_at.compare_exchange_strong(unset, b->turns.load());
        --b->holders;
        break;
      }
      int h = b->holders.load();
      if (h >= 2 && b->holders.compare_exchange_strong(h, h - 1)) break;
      usleep(50);
    }
  }
  VelkCgiFree(&ctx);
  _exit(0);
}

// A login beside eight page loaders that never leave the lock free gets its
// turn: once it is queued, no loader that comes later is let in before it.
TEST(StoreOwner, LoginBesideLoadersIsNotOvertaken) {
  constexpr int kLoaders = 8;
  authfx::Store s;
  auto* b = static_cast<Board*>(
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(b));
  new (b) Board;
  s.root().Write(authfx::kStore, "", 0600);
  const std::string gate = s.Path(authfx::kLock) + std::string(".writer");
  // The login's record carries this application name: the loaders look
  // for it to learn when the login got its turn.
  const std::string marker = "fair.login.app";
  // The whole wait is shortened to about 12 s, so that a login that never
  // gets its turn fails within the test.
  setenv("VELKCGI_LOCK_SLEEP_US", "20000", 1);
  std::vector<pid_t> loaders;
  for (int i = 0; i < kLoaders; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Loader(b, gate, marker);
    loaders.push_back(pid);
  }
  ASSERT_TRUE(vt::WaitUntil([&] { return b->turns.load() > 100; })) << "the loaders do not run";
  vt::ChildOptions o = Request();
  o.env.emplace_back("VELKCGI_LOCK_SLEEP_US", "20000");
  auto r = vt::RunChild(o, [&] {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 101;
    VelkCgiSetOption(&ctx, VELKCGI_OPT_APP, marker.c_str());
    LoginInfo info{};
    info.user = "admin";
    char sid[128] = "";
    return VelkCgiLoginNoAuth(&ctx, sid, sizeof sid, &info);
  });
  // The loaders go on until one of them has seen the login's line.
  EXPECT_TRUE(vt::WaitUntil([&] { return r.ret != 1 || b->seen_at.load() >= 0; }));
  b->stop = 1;
  unsetenv("VELKCGI_LOCK_SLEEP_US");
  for (pid_t pid : loaders) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(1, r.ret) << "the login did not get the lock within the wait\n" << r.LogText();
  ASSERT_GE(b->queued_at.load(), 0) << "no loader saw the login queued";
  // Between the moment a loader saw the login queued and the login's turn,
  // only loaders that had passed the gate before it could take a turn.
  EXPECT_LE(b->seen_at.load() - 1 - b->queued_at.load(), kLoaders)
      << "turns " << b->turns.load() << ", queued at " << b->queued_at.load() << ", seen at "
      << b->seen_at.load();
  munmap(b, sizeof(Board));
}

}  // namespace
