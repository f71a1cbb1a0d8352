// Many processes at once: requests authorize (and sweep) while logins add
// sessions. No created session may be lost by a sweep's rewrite.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "velkcgi/platform/vlibc.h"

namespace {

using authfx::Store;

constexpr int kAuthorizers = 8;
constexpr int kLoginers = 8;
constexpr int kLoginsEach = 25;
constexpr int kChecksEach = 40;

// One authorizing process: every check must accept its session. Before
// every check it ages the sweep marker and adds a garbled line, so that
// sweeps run and rewrite the store while logins append to it.
int Authorizer(const Store& s, int n) {
  setenv("REMOTE_ADDR", authfx::kClient, 1);
  std::string sid = "stressA" + std::to_string(n);
  int failures = 0;
  for (int i = 0; i < kChecksEach; ++i) {
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 100;
    s.MarkSwept(120);
    int lock = VelkCgiBeginCriticalSection(ctx.szLockFile, 60000);
    VLIBCFileAddLine(ctx.szSessFile, nullptr, "garbled line", 512);
    VelkCgiEndCriticalSection(lock);
    AuthRequest req{2, 0};
    char user[64];
    if (VelkCgiIsAuthorizedEx(&ctx, sid.c_str(), user, sizeof user, &req, nullptr) != 1) ++failures;
    VelkCgiFree(&ctx);
  }
  return failures;
}

// A user of its own for every login: identifiers are made from the first
// eight characters of the user name (and the time), so that no login waits
// for a fresh identifier.
std::string LoginUser(int n, int i) {
  char name[16];
  snprintf(name, sizeof name, "s%d_%02dxyz", n, i);
  return name;
}

// One login process: writes the identifier of every session it created.
int Loginer(int n, int out) {
  setenv("REMOTE_ADDR", authfx::kClient, 1);
  for (int i = 0; i < kLoginsEach; ++i) {
    std::string user = LoginUser(n, i);
    CgiContext ctx{};
    if (VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app") != 1) return 100;
    LoginInfo info{};
    info.user = user.c_str();
    char sid[100] = "";
    if (VelkCgiLoginNoAuth(&ctx, sid, sizeof sid, &info) != 1) return 101;
    std::string line = std::string(sid) + "\n";
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 102;
    VelkCgiFree(&ctx);
  }
  return 0;
}

std::set<std::string> IdsInStore(const std::string& text) {
  std::set<std::string> ids;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    json_object* o = json_tokener_parse(line.c_str());
    json_object* id = nullptr;
    if (o != nullptr && json_object_object_get_ex(o, "id", &id))
      ids.insert(json_object_get_string(id));
    json_object_put(o);
  }
  return ids;
}

TEST(AuthStress, SweepsLoseNoSessionThatLoginsCreate) {
  Store s;
  std::string passwd = s.root().Read("/etc/passwd");
  std::string shadow = s.root().Read("/etc/shadow");
  for (int n = 0; n < kLoginers; ++n) {
    for (int i = 0; i < kLoginsEach; ++i) {
      passwd +=
          LoginUser(n, i) + ":x:" + std::to_string(2000 + n * 100 + i) + ":100::/home/s:/bin/sh\n";
      shadow += LoginUser(n, i) + ":*:19000:0:99999:7:::\n";
    }
  }
  s.root().Write("/etc/passwd", passwd);
  s.root().Write("/etc/shadow", shadow, 0600);
  for (int n = 0; n < kAuthorizers; ++n)
    s.Add(Store::Session("stressA" + std::to_string(n), "alice"), 60);

  int ids[2];
  ASSERT_EQ(0, pipe(ids));
  std::vector<pid_t> authorizers, loginers;
  for (int n = 0; n < kLoginers; ++n) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      close(ids[0]);
      _exit(Loginer(n, ids[1]));
    }
    loginers.push_back(p);
  }
  for (int n = 0; n < kAuthorizers; ++n) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      close(ids[0]);
      close(ids[1]);
      _exit(Authorizer(s, n));
    }
    authorizers.push_back(p);
  }
  close(ids[1]);
  std::string created;
  char buf[4096];
  for (ssize_t got; (got = read(ids[0], buf, sizeof buf)) > 0;) created.append(buf, got);
  close(ids[0]);
  for (pid_t p : loginers) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "login process status " << st;
  }
  for (pid_t p : authorizers) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(0, WEXITSTATUS(st)) << "checks refused in one authorizing process";
  }

  std::set<std::string> in_store = IdsInStore(s.Text());
  std::istringstream lines(created);
  int count = 0;
  for (std::string sid; std::getline(lines, sid);) {
    ++count;
    EXPECT_EQ(1u, in_store.count(sid)) << "session lost: " << sid;
    EXPECT_TRUE(s.root().Exists(std::string(authfx::kAccessDir) + "/" + sid)) << sid;
  }
  EXPECT_EQ(kLoginers * kLoginsEach, count);
  // the sweeps did rewrite the store meanwhile
  size_t garbled = 0;
  for (size_t at = 0; (at = s.Text().find("garbled line", at)) != std::string::npos; ++at)
    ++garbled;
  EXPECT_LT(garbled, static_cast<size_t>(kAuthorizers * kChecksEach));
  for (int n = 0; n < kAuthorizers; ++n)
    EXPECT_EQ(1u, in_store.count("stressA" + std::to_string(n)));
}

}  // namespace
