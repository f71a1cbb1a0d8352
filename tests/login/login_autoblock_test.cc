// Auto-block through logins: failures counted per address by the real
// command, the address denied, failures outliving a success, the allow
// list, and what a failed-login report may name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "login/login_internal.h"
#include "login_fixture.h"
#include "velkcgi/platform/velkplatform.h"

namespace {

int Login(const loginfx::Env& env, const char* password) {
  vt::ChildResult r = loginfx::RunLogin(env, [&](CgiContext* ctx) {
    LoginInfo info = loginfx::Info("alice", password, VELKCGI_LOGIN_LOCAL);
    char sid[128];
    return VelkCgiLogin(ctx, sid, sizeof sid, &info);
  });
  if (r.ret == -4) ADD_FAILURE() << r.LogText() << r.err;
  return r.ret;
}

TEST(LoginAutoBlock, FiveFailuresBlockTheAddressUntilReset) {
  loginfx::World w;
  loginfx::Env env = loginfx::Request("10.0.0.9");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Login(env, "wrong"), -2) << "attempt " << i;
    EXPECT_EQ(w.Attempts("10.0.0.9"), i);
  }
  EXPECT_EQ(Login(env, "pw-alice"), -3) << "blocked, even with the right password";
  EXPECT_EQ(w.Attempts("10.0.0.9"), 5) << "a blocked address is not counted again";
  EXPECT_EQ(Login(loginfx::Request("10.0.0.10"), "pw-alice"), 1) << "other addresses pass";
  EXPECT_EQ(VELKAutoBlockResetByIP("10.0.0.9"), 0);
  EXPECT_EQ(Login(env, "pw-alice"), 1);
}

// Somebody with an account of their own guesses another account's password
// (or its one-time code) and logs in as themselves between the guesses: the
// good logins do not wipe the guesses, so the fifth guess blocks the address
// like five guesses in a row.
TEST(LoginAutoBlock, GuessesBetweenOwnLoginsBlockAtTheFifth) {
  struct Row {
    const char* what;
    const char* user;
    const char* password;
    const char* code;
    int guessResult;
  } rows[] = {
      {"the administrator's password", "admin", "guess", nullptr, -2},
      {"the administrator's one-time code", "admin", "pw-admin", "000000", -6},
  };
  for (const Row& row : rows) {
    loginfx::World w;
    // The RFC 6238 key; at the fixed time the code is "050471".
    w.root().Write(std::string(loginfx::kOtpDir) + "admin", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n",
                   0600);
    loginfx::Env env = loginfx::Request("10.0.0.9");
    env.push_back({"VELKCGI_STANDIN_TIME", "1111111111"});
    auto attempt = [&](const char* user, const char* password, const char* code) {
      vt::ChildResult r = loginfx::RunLogin(env, [&](CgiContext* ctx) {
        LoginInfo info = loginfx::Info(user, password, VELKCGI_LOGIN_ADMIN | VELKCGI_LOGIN_LOCAL);
        char sid[128];
        return VelkCgiLoginWithOTPAuth(ctx, sid, sizeof sid, &info, code);
      });
      return r.ret;
    };
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(attempt(row.user, row.password, row.code), row.guessResult)
          << row.what << ", guess " << i;
      EXPECT_EQ(w.Attempts("10.0.0.9"), i) << row.what;
      int own = attempt("alice", "pw-alice", "");
      EXPECT_EQ(own, i < 5 ? 1 : -3) << row.what << ", own login after guess " << i;
    }
  }
}

// Every client of the site comes through the local proxy: one client's
// failures block that client, never the proxy and so everybody behind it.
TEST(LoginAutoBlock, FailuresBehindTheProxyBlockOnlyThatClient) {
  loginfx::World w;  // no allow list: the proxy's address is no exception
  auto from = [](const char* client) {
    return loginfx::Env{{"REQUEST_METHOD", "GET"},
                        {"QUERY_STRING", ""},
                        {"REMOTE_ADDR", "127.0.0.1"},
                        {"HTTP_X_FORWARDED_FOR", client}};
  };
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(Login(from("198.51.100.7"), "wrong"), -2) << i;
  EXPECT_EQ(w.Attempts("198.51.100.7"), 5);
  EXPECT_EQ(w.Attempts("127.0.0.1"), 0) << w.AttemptsText();
  EXPECT_EQ(Login(from("198.51.100.7"), "pw-alice"), -3) << "the guessing client is blocked";
  EXPECT_EQ(Login(from("198.51.100.8"), "pw-alice"), 1) << "another client behind the proxy";
}

// Guesses sent all at once: each failure is counted, none lost to another
// one written at the same moment, so parallel guessing blocks like guesses
// one after the other.
TEST(LoginAutoBlock, FailuresReportedAtOnceAreEachCounted) {
  loginfx::World w;
  constexpr int kClients = 20, kEach = 5;
  vt::ChildResult r = loginfx::Run(loginfx::Request("10.0.0.9"), [] {
    int go[2];
    if (pipe(go) != 0) return -1;
    std::vector<pid_t> kids;
    for (int i = 0; i < kClients; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        char b;
        if (read(go[0], &b, 1) != 0) _exit(3);
        for (int n = 0; n < kEach; ++n) AutoBlockFailLoginSet("10.0.0.9", "VOS");
        _exit(0);
      }
      if (pid > 0) kids.push_back(pid);
    }
    close(go[1]);  // all report at once
    int done = 0;
    for (pid_t pid : kids) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++done;
    }
    return done;
  });
  ASSERT_EQ(r.ret, kClients) << r.LogText();
  EXPECT_EQ(w.Attempts("10.0.0.9"), kClients * kEach) << w.AttemptsText();
  EXPECT_EQ(Login(loginfx::Request("10.0.0.9"), "pw-alice"), -3);
}

TEST(LoginAutoBlock, WindowAndBlockTimeAreSettings) {
  loginfx::World w;
  w.root().Write("/usr/velk/etc/autoblock.conf",
                 "attempts=\"2\"\nwithin_minutes=\"1\"\nblock_minutes=\"2\"\n");
  loginfx::Env env = loginfx::Request("10.0.0.9");
  auto at = [&](const char* now) {
    loginfx::Env e = env;
    e.push_back({"VELKCGI_STANDIN_TIME", now});
    return e;
  };
  EXPECT_EQ(Login(at("1000"), "wrong"), -2);
  EXPECT_EQ(Login(at("1070"), "wrong"), -2);  // 70 s apart: not within a minute
  EXPECT_EQ(Login(at("1075"), "pw-alice"), 1);
  EXPECT_EQ(Login(at("2000"), "wrong"), -2);
  EXPECT_EQ(Login(at("2030"), "wrong"), -2);
  EXPECT_EQ(Login(at("2100"), "pw-alice"), -3);  // blocked until 2030 + 120
  EXPECT_EQ(Login(at("2151"), "pw-alice"), 1);
}

TEST(LoginAutoBlock, AllowListedAddressIsNeverCountedOrDenied) {
  loginfx::World w;
  w.root().Write(loginfx::kAllow, "# the office\n10.0.0.9\n");
  loginfx::Env env = loginfx::Request("10.0.0.9");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Login(env, "wrong"), -2);
  EXPECT_EQ(w.Attempts("10.0.0.9"), 0);
  EXPECT_EQ(Login(env, "pw-alice"), 1);
}

// What one failed-login report names, by who sent the forwarded header.
TEST(LoginAutoBlock, ReportNamesForwardedAddressesOnlyFromTrustedProxies) {
  struct Row {
    const char* remote;
    const char* xff;
    const char* given;  // the address the caller resolved
    std::vector<std::string> reported;
  } rows[] = {
      // A client that is no proxy cannot name others.
      {"10.0.0.9", "192.168.1.1, 192.168.1.2", "10.0.0.9", {"10.0.0.9"}},
      // Through the local proxy: only the client it vouches for, the
      // rightmost element that is no proxy of ours; what the client wrote to
      // its left names nobody.
      {"127.0.0.1", "203.0.113.5, 198.51.100.7", "198.51.100.7", {"198.51.100.7"}},
      {"127.0.0.1", "203.0.113.5, 198.51.100.7, 198.51.100.8", "198.51.100.8", {"198.51.100.8"}},
      {"127.0.0.1", "203.0.113.5, 198.51.100.7, ::1", "198.51.100.7", {"198.51.100.7"}},
      {"127.0.0.1", "198.51.100.9", "198.51.100.9", {"198.51.100.9"}},
      // The proxy's own address is not reported for a client it forwards.
      {"127.0.0.1", "198.51.100.9", "127.0.0.1", {"198.51.100.9"}},
      // A proxy that forwards nobody is the client itself.
      {"127.0.0.1", nullptr, "127.0.0.1", {"127.0.0.1"}},
      // Nothing that is not an address reaches the command's arguments.
      {"127.0.0.1", "1.2.3.4, --reset, ;rm -rf /, 2001:DB8::1", "2001:db8::1", {"2001:db8::1"}},
      {"10.0.0.9", nullptr, "10.0.0.9", {"10.0.0.9"}},
  };
  for (const Row& row : rows) {
    loginfx::World w;  // no allow list: a report of the proxy's address would show
    loginfx::Env env = {{"REMOTE_ADDR", row.remote}};
    if (row.xff != nullptr) env.push_back({"HTTP_X_FORWARDED_FOR", row.xff});
    vt::ChildResult r = loginfx::Run(env, [&] {
      AutoBlockFailLoginSet(row.given, nullptr);
      return 0;
    });
    std::string what = std::string(row.remote) + " / " + (row.xff ? row.xff : "(none)");
    std::string text = w.AttemptsText();
    size_t lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(lines, row.reported.size()) << what << "\n" << text;
    for (const std::string& a : row.reported) {
      EXPECT_EQ(w.Attempts(a), 1) << what << ": " << a << "\n" << text;
      EXPECT_NE(text.find(a + " "), std::string::npos);
    }
    EXPECT_NE(text.find(" VOS"), std::string::npos) << "no tag reports as VOS";
    EXPECT_EQ(text.find("reset"), std::string::npos);
  }
}

// A client behind the proxy that lists a thousand addresses gets one report:
// it can neither have all of them blocked nor make one failure run the
// command a thousand times.
TEST(LoginAutoBlock, ReportOfALongForwardedListNamesOnlyTheClient) {
  loginfx::World w;
  std::string xff;
  for (int i = 0; i < 1000; ++i)
    xff += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ", ";
  xff += "198.51.100.7";
  vt::ChildResult r =
      loginfx::Run({{"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_X_FORWARDED_FOR", xff}}, [] {
        AutoBlockFailLoginSet("198.51.100.7", nullptr);
        return 0;
      });
  std::string text = w.AttemptsText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text.substr(0, 400);
  EXPECT_EQ(w.Attempts("198.51.100.7"), 1);
  EXPECT_EQ(w.Attempts("10.1.0.0"), 0);
}

TEST(LoginAutoBlock, ReportRefusesAMissingAddress) {
  loginfx::World w;
  vt::ChildResult r = loginfx::Run(loginfx::Request(), [] {
    AutoBlockFailLoginSet(nullptr, "VOS");
    AutoBlockFailLoginSet("", "VOS");
    return 0;
  });
  EXPECT_TRUE(r.Logged("Bad parameter :''")) << r.LogText();
  EXPECT_EQ(w.AttemptsText(), "");
}

TEST(LoginAutoBlock, CommandRefusesWhatIsNoAddress) {
  loginfx::World w;
  std::string tool = w.root().Path("/usr/velk/bin/velkautoblock");
  EXPECT_EQ(vt::Sh("VELKCGI_ROOT=" + w.root().dir() + " " + tool + " --attempt --reset VOS"), 2);
  EXPECT_EQ(vt::Sh("VELKCGI_ROOT=" + w.root().dir() + " " + tool + " --attempt 10.0.0.1 web"), 0);
  EXPECT_EQ(w.Attempts("10.0.0.1"), 1);
  EXPECT_NE(w.AttemptsText().find(" web\n"), std::string::npos);
}

}  // namespace
