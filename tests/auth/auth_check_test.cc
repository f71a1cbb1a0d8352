// The authorization check: time-out, address binding, the user, the role,
// the application privilege and the access-time refresh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "auth/auth_fixture.h"
#include "auth/auth_internal.h"
#include "velkcgi/platform/vlibc.h"

namespace {

using authfx::Call;
using authfx::Printed;
using authfx::Store;

// Runs the authorization check against sessions built for the purpose and compares its answer, the
// values it hands back and what it leaves on disk. A session is a line in the store plus an
// access-time file, whose atime says when it was last used. Most tests fill a new Store, backdate
// that atime through Add, describe the request in a Call and pass it to authfx::Authorize. The
// answers seen are 2 for an administrator, 1 for a user, -1 for timed out, -2 for refused, -4 for
// bad arguments and -5 for no cookie.
constexpr long kMin = 60;
constexpr long kDay = 24 * 60 * kMin;

// Five seconds of slack either way absorb a slow run. The tests that use this start from sessions
// idle for five minutes or more, so an access time that was not refreshed cannot pass.
bool Fresh(time_t t) { return std::labs(static_cast<long>(time(nullptr) - t)) <= 5; }

TEST(AuthCheck, IdleTimeAndReadOnly) {
  struct Row {
    const char* duration;  // record "duration"; nullptr: no such key
    long idle_s;
    int read_only;
    int want;
    bool file_stays;
    bool refreshed;
  };
  // Durations are minutes. Without the key, or with "0", the limit is 15 minutes: 10 idle minutes
  // pass and 16 do not. "-1" has no limit, and "43200" is 30 days, so 29 pass and 31 do not. A
  // read-only request gets the same answer but neither refreshes a live session nor removes a
  // timed-out one.
  const Row rows[] = {
      {nullptr, 10 * kMin, 0, 1, true, true},    {nullptr, 10 * kMin, 1, 1, true, false},
      {nullptr, 16 * kMin, 0, -1, false, false}, {nullptr, 16 * kMin, 1, -1, true, false},
      {"0", 10 * kMin, 0, 1, true, true},        {"0", 16 * kMin, 0, -1, false, false},
      {"-1", 400 * kDay, 0, 1, true, true},      {"43200", 29 * kDay, 0, 1, true, true},
      {"43200", 31 * kDay, 0, -1, false, false}, {"43200", 31 * kDay, 1, -1, true, false},
  };
  for (const Row& r : rows) {
    Store s;
    auto keys = Store::Session("sessA1", "alice");
    // Dropped first so that a nullptr row really stores no such key, whatever the prepared session
    // carries.
    keys.erase("duration");
    if (r.duration != nullptr) keys["duration"] = r.duration;
    s.Add(keys, r.idle_s);
    std::string row = std::string("duration=") + (r.duration ? r.duration : "(none)") +
                      " idle=" + std::to_string(r.idle_s) +
                      " readOnly=" + std::to_string(r.read_only);
    Call c;
    c.sid = "sessA1";
    c.read_only = r.read_only;
    auto res = authfx::Authorize(c);
    ASSERT_TRUE(res.returned) << row << res.err;
    EXPECT_EQ(r.want, res.ret) << row;
    std::string at = s.AccessPath("sessA1");
    // AccessPath gives the full path while Exists takes one below the root, hence the root's
    // directory is cut from the front.
    EXPECT_EQ(r.file_stays, s.root().Exists(at.substr(s.root().dir().size()))) << row;
    // A removed file has no access time to compare.
    if (r.file_stays) {
      EXPECT_EQ(r.refreshed, Fresh(Store::Atime(at))) << row;
    }
    EXPECT_TRUE(s.HasLineWithId("sessA1")) << row << ": lines go only at a sweep";
  }
}

TEST(AuthCheck, AddressBinding) {
  struct Row {
    const char* client;
    const char* record_skip;  // record "skipCheckIp"; nullptr: none
    int ctx_skip;
    int want;
  };
  // The record's own "skipCheckIp" wins over the context's setting: "0" refuses the other address
  // even with the context at 1, and "1" admits it with the context at 0. The context counts only
  // when the record has no such key.
  const Row rows[] = {
      {"10.0.0.1", nullptr, 0, 1},   {"10.0.0.2", nullptr, 0, -2},
      {"10.0.0.2", "1", 0, 1},       {"10.0.0.2", nullptr, 1, 1},
      {"10.0.0.2", "0", 1, -2},      {"10.0.0.2", "10", 0, -2},  // not one character
      {"10.0.0.10", nullptr, 0, -2},                             // no prefix match
  };
  for (const Row& r : rows) {
    Store s;
    auto keys = Store::Session("sessB1", "alice", "10.0.0.1");
    if (r.record_skip != nullptr) keys["skipCheckIp"] = r.record_skip;
    s.Add(keys, 5 * kMin);
    std::string before = s.Text();
    std::string row = std::string("client=") + r.client +
                      " record=" + (r.record_skip ? r.record_skip : "(none)") +
                      " ctx=" + std::to_string(r.ctx_skip);
    Call c;
    c.sid = "sessB1";
    c.client = r.client;
    c.skip_ip = r.ctx_skip;
    auto res = authfx::Authorize(c);
    ASSERT_TRUE(res.returned) << row << res.err;
    EXPECT_EQ(r.want, res.ret) << row;
    // another address leaves the session as it was
    EXPECT_EQ(before, s.Text()) << row;
    // A refused address must not refresh the access time, or requests from elsewhere would keep
    // the session alive.
    EXPECT_EQ(r.want == 1, Fresh(Store::Atime(s.AccessPath("sessB1")))) << row;
  }
}

TEST(AuthCheck, RoleByFlagsAndRefreshInEveryAcceptedCase) {
  struct Row {
    const char* user;
    int flags;
    int want;
  };
  // Flag 1 admits the administrator only, as 2; flag 2 admits both users as 1. With both set (3)
  // the higher role is answered, so admin gets 2 and alice 1. Flag 16 by itself admits not even
  // admin.
  const Row rows[] = {
      {"admin", 1, 2},  {"admin", 2, 1}, {"admin", 3, 2}, {"admin", 16, -2},
      {"alice", 1, -2}, {"alice", 2, 1}, {"alice", 3, 1},
  };
  for (const Row& r : rows) {
    Store s;
    s.Add(Store::Session("sessC1", r.user), 10 * kMin);
    std::string row = std::string(r.user) + " flags=" + std::to_string(r.flags);
    Call c;
    c.sid = "sessC1";
    c.flags = r.flags;
    auto res = authfx::Authorize(c);
    ASSERT_TRUE(res.returned) << row << res.err;
    EXPECT_EQ(r.want, res.ret) << row;
    // the session was found and stays alive whatever the role answer
    EXPECT_TRUE(Fresh(Store::Atime(s.AccessPath("sessC1")))) << row;
    // The user name is filled in even when the role is refused with -2.
    EXPECT_EQ(r.user, Printed(res, "user")) << row;
  }
}

TEST(AuthCheck, SessionValuesReachTheCaller) {
  Store s;
  auto keys = Store::Session("sessD1", "alice");
  keys["uid"] = "1025";
  keys["gid"] = "100";
  keys["userType"] = "8";
  keys["duration"] = "43200";
  keys["extra"] = "x1";
  s.Add(keys, kMin);
  Call c;
  c.sid = "sessD1";
  // The size includes the terminating NUL, so 3 leaves room for "al". USERNAME is not bound by it
  // and carries the whole name.
  c.user_size = 3;
  // A USERNAME already in the environment must be replaced by the session's user.
  c.env = {{"USERNAME", "someone-else"}};
  auto res = authfx::Authorize(c);
  ASSERT_EQ(1, res.ret) << res.err << res.LogText();
  EXPECT_EQ("al", Printed(res, "user"));  // cut to the buffer
  EXPECT_EQ("alice", Printed(res, "USERNAME"));
  EXPECT_EQ("0", Printed(res, "o0"));         // remember
  EXPECT_EQ("--------", Printed(res, "o2"));  // velktoken
  EXPECT_EQ("8", Printed(res, "o3"));
  EXPECT_EQ("1025", Printed(res, "o4"));
  EXPECT_EQ("100", Printed(res, "o5"));
  EXPECT_EQ("/app", Printed(res, "o7"));
  EXPECT_EQ("10.0.0.1", Printed(res, "o8"));
  EXPECT_EQ("x1", Printed(res, "o9"));
  EXPECT_EQ("43200", Printed(res, "o10"));
}

TEST(AuthCheck, UserGoneOrExpiredEndsTheSession) {
  for (const char* user : {"ghost", "olduser"}) {
    Store s;
    s.Add(Store::Session("sessE1", user), kMin);
    Call c;
    c.sid = "sessE1";
    auto res = authfx::Authorize(c);
    EXPECT_EQ(-2, res.ret) << user;
    // The answer is -2 as for a foreign address, but here the access-time file goes too, so the
    // session cannot be used again.
    EXPECT_FALSE(s.root().Exists(std::string(authfx::kAccessDir) + "/sessE1")) << user;
  }
}

TEST(AuthCheck, ApplicationPrivilege) {
  struct Row {
    const char* rules;  // app_priv.conf; nullptr: no file
    int service;
    int want;
  };
  // A rule has to match user, application and client address together; "*" matches anything in its
  // field. Without a rules file service 3 is refused while service 1 still passes.
  const Row rows[] = {
      {nullptr, 0, 1},  // no application: no privilege asked
      {nullptr, 1, 1},
      {nullptr, 3, -2},
      {"alice VELK.HUB.AudioDeck.Application 10.0.0.1\n", 3, 1},
      {"alice VELK.HUB.AudioDeck.Application 10.0.0.9\n", 3, -2},  // from elsewhere only
      {"alice VELK.HUB.AudioDeck.Application *\n", 5, -2},         // another application
      {"* * *\n", 4, 1},
  };
  for (const Row& r : rows) {
    Store s;
    if (r.rules != nullptr) s.root().Write("/usr/velk/etc/app_priv.conf", r.rules);
    s.Add(Store::Session("sessF1", "alice"), kMin);
    std::string row =
        std::string(r.rules ? r.rules : "(no rules)") + " service " + std::to_string(r.service);
    Call c;
    c.sid = "sessF1";
    c.service = r.service;
    auto res = authfx::Authorize(c);
    EXPECT_EQ(r.want, res.ret) << row;
    // a missing privilege ends the session
    EXPECT_EQ(r.want == 1, s.root().Exists(std::string(authfx::kAccessDir) + "/sessF1")) << row;
  }
}

TEST(AuthCheck, NoCookieReadsNothing) {
  Store s;
  // A FIFO in place of the session file: opening it would block the check.
  std::string store = s.Path(authfx::kStore);
  ASSERT_EQ(0, mkfifo(store.c_str(), 0600));
  // Removed beforehand so that the last check proves the request did not create it.
  unlink(s.Path(authfx::kMarker).c_str());
  Call c;
  auto res = authfx::Authorize(c);
  ASSERT_TRUE(res.returned) << "timed out: " << res.timed_out;
  EXPECT_EQ(-5, res.ret);
  EXPECT_FALSE(s.root().Exists(authfx::kLock));
  EXPECT_FALSE(s.root().Exists(authfx::kMarker));
}

TEST(AuthCheck, BadArguments) {
  Store s;
  s.Add(Store::Session("sessG1", "alice"), kMin);
  vt::ChildOptions opts;
  opts.env = {{"REMOTE_ADDR", authfx::kClient}};
  // The calls run in a child, so unsetenv does not reach the other tests. Each expected answer
  // sets its own bit and all seven make 127; a result of 95, for example, would mean that bit 32,
  // the valid call, failed.
  auto res = vt::RunChild(opts, [] {
    CgiContext ctx{};
    VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
    AuthRequest req{2, 0};
    char user[32];
    int bits = 0;
    if (VelkCgiIsAuthorizedEx(nullptr, "sessG1", user, 32, &req, nullptr) == -4) bits |= 1;
    if (VelkCgiIsAuthorizedEx(&ctx, "sessG1", nullptr, 32, &req, nullptr) == -4) bits |= 2;
    if (VelkCgiIsAuthorizedEx(&ctx, "sessG1", user, 0, &req, nullptr) == -4) bits |= 4;
    if (VelkCgiIsAuthorizedEx(&ctx, "sessG1", user, 32, nullptr, nullptr) == -4) bits |= 8;
    if (VelkCgiIsAuthorizedEx(&ctx, nullptr, user, 32, &req, nullptr) == -2) bits |= 16;
    if (VelkCgiIsAuthorizedEx(&ctx, "sessG1", user, 32, &req, nullptr) == 1) bits |= 32;
    // The arguments stay those of the call just accepted, so the missing client address alone
    // accounts for the -4.
    unsetenv("REMOTE_ADDR");
    if (VelkCgiIsAuthorizedEx(&ctx, "sessG1", user, 32, &req, nullptr) == -4) bits |= 64;
    VelkCgiFree(&ctx);
    return bits;
  });
  EXPECT_EQ(127, res.ret) << res.LogText();
}

TEST(AuthCheck, SessionTimeValid) {
  time_t now = time(nullptr);
  struct Row {
    int timeout;
    time_t at;
    int want;
  };
  const Row rows[] = {
      {15, now - 15 * 60 + 2, 1},
      {15, now - 15 * 60 - 2, 0},
      {15, now + 10 * 60, 1},
      {15, now + 16 * 60, 0},
      {-1, 1, 1},
      {0, now + 3600, 0},
      {43200, now - 29 * kDay, 1},
      {-5, now, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.want, velk::auth::SessionTimeValid(r.timeout, r.at))
        << "timeout " << r.timeout << " at now" << (r.at - now);
  }
  EXPECT_EQ(0, velk::auth::SessionTimeValid(-1, 0));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
}

// The request looks first where its line was last found (kept in its
// access-time file). That is only a hint: whatever line is there must be
// the session's own by its exact "id", else the store is searched, and a
// wrong hint never authorizes another session.
TEST(AuthCheck, PositionHintIsCheckedBeforeUse) {
  Store s;
  s.Add(Store::Session("hintA", "admin"), kMin);
  s.Add(Store::Session("hintB", "alice"), kMin);
  // The search starts at 1 to skip the brace that opens hintA's line at offset 0, so it finds the
  // offset where hintB's line begins.
  const std::string own = std::to_string(s.Text().find("{", 1));
  Call c;
  c.sid = "hintB";
  // With both roles allowed, taking the administrator's line by mistake would show as 2 instead of
  // 1.
  c.flags = 3;
  auto first = authfx::Authorize(c);
  ASSERT_EQ(1, first.ret);
  EXPECT_EQ(own + "\n", vt::ReadFile(s.AccessPath("hintB")));  // where it was found
  // In order: the administrator's line, the middle of that line, the right place, far past the
  // end, not a number, negative, and empty. After each one the file must hold the right offset
  // again.
  const std::string hints[] = {"0\n", "5\n", own + "\n", "99999999\n", "x\n", "-3\n", ""};
  for (const std::string& h : hints) {
    vt::WriteFile(s.AccessPath("hintB"), h, 0600);
    // Sets the same idle minute for every hint, so that only the file's content differs between
    // rounds.
    Store::SetAtime(s.AccessPath("hintB"), time(nullptr) - kMin);
    auto res = authfx::Authorize(c);
    EXPECT_EQ(1, res.ret) << "hint " << h;
    EXPECT_EQ("alice", Printed(res, "user")) << "hint " << h;
    EXPECT_EQ(own + "\n", vt::ReadFile(s.AccessPath("hintB"))) << "hint " << h;
  }
  // the administrator's own request is not disturbed by alice's hint
  Call a;
  a.sid = "hintA";
  a.flags = 3;
  EXPECT_EQ(2, authfx::Authorize(a).ret);
}

}  // namespace
