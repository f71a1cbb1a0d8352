// One-time passwords: the stand-in's TOTP against the test vectors of
// RFC 6238 (appendix B), and the login's second factor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "login/login_internal.h"
#include "login_fixture.h"
#include "velkcgi/platform/velkplatform.h"

extern "C" int StandinHotp(const unsigned char* key, int keyLen, unsigned long long counter,
                           int digits, char* out, int outSize);

namespace {

// "12345678901234567890" (the RFC's SHA-1 key) in base32.
constexpr const char* kRfcKeyBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* kRfcKey = "12345678901234567890";

TEST(LoginOtp, Rfc6238Sha1Vectors) {
  struct Row {
    long long time;
    const char* totp;
  } rows[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
              {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000LL, "65353130"}};
  for (const Row& r : rows) {
    char out[16];
    ASSERT_EQ(StandinHotp(reinterpret_cast<const unsigned char*>(kRfcKey), 20,
                          static_cast<unsigned long long>(r.time / 30), 8, out, sizeof out),
              0);
    EXPECT_STREQ(out, r.totp) << "T=" << r.time;
  }
}

// The six-digit code at the RFC's times, through the service's own check
// (clock fixed by VELKCGI_STANDIN_TIME): the code of the step, of one step
// either side, and never of two steps away.
TEST(LoginOtp, ServiceAcceptsOneStepOfSkew) {
  struct Row {
    const char* now;
    const char* code;
    int accepted;
  } rows[] = {
      {"1111111111", "050471", 0},  // T=37037037
      {"1111111111", "081804", 0},  // one step before
      {"1111111080", "050471", 0},  // one step after the clock
      {"1111111050", "050471", 1},  // two steps
      {"1111111111", "050472", 1},  {"1111111111", "50471", 1},
      {"1111111111", "0504711", 1}, {"1111111111", "05047a", 1},
  };
  for (const Row& r : rows) {
    vt::TempRoot root;  // a root of its own: each code is good only once
    root.Write(std::string(loginfx::kOtpDir) + "alice", std::string(kRfcKeyBase32) + "\n", 0600);
    vt::ChildOptions o;
    o.env = {{"VELKCGI_STANDIN_TIME", r.now}};
    vt::ChildResult c =
        vt::RunChild(o, [&] { return VELKGoogleAuthByName("alice", r.code) == 0 ? 0 : 1; });
    EXPECT_EQ(c.ret, r.accepted) << r.now << " " << r.code;
  }
  vt::TempRoot root;
  char path[4096];
  EXPECT_LT(VELKGetSecretPathByUser("../alice", path, sizeof path), 0);
  EXPECT_LT(VELKGetSecretPathByUser("..", path, sizeof path), 0);
  EXPECT_LT(VELKGetSecretPathByUser(".used", path, sizeof path), 0) << "the service's own record";
  EXPECT_LT(VELKGetSecretPathByUser("", path, sizeof path), 0);
  ASSERT_EQ(VELKGetSecretPathByUser("CORP\\dave", path, sizeof path), 0);
  EXPECT_EQ(std::string(path), root.Path(std::string(loginfx::kOtpDir) + "CORP\\dave"));
}

// Somebody who saw a code on its way (over a shoulder, in a proxy's log)
// uses it again while it is still valid: a code is good once, and after it
// no code of its step or an earlier one is (RFC 6238, section 5.2). Each
// user's steps are their own, and the record keeps steps, never codes.
TEST(LoginOtp, ReplayedCodeIsRefused) {
  vt::TempRoot root;
  for (const char* user : {"alice", "bob"}) {
    root.Write(std::string(loginfx::kOtpDir) + user, std::string(kRfcKeyBase32) + "\n", 0600);
  }
  struct Row {
    const char* now;
    const char* user;
    const char* code;
    int accepted;  // 0 accepted
    const char* what;
  } rows[] = {
      {"1111111111", "alice", "050471", 0, "first use"},
      {"1111111111", "alice", "050471", 1, "the same code again"},
      {"1111111119", "alice", "050471", 1, "again later in its step"},
      {"1111111111", "alice", "081804", 1, "the step before"},
      {"1111111111", "bob", "050471", 0, "another user's code"},
      {"1111111140", "alice", "050471", 1, "the replay within the skew"},
      {"1111111140", "alice", "266759", 0, "the next step's code"},
      {"1111111140", "bob", "266759", 0, "the next step's code of another user"},
  };
  for (const Row& r : rows) {
    vt::ChildOptions o;
    o.env = {{"VELKCGI_STANDIN_TIME", r.now}};
    vt::ChildResult c =
        vt::RunChild(o, [&] { return VELKGoogleAuthByName(r.user, r.code) == 0 ? 0 : 1; });
    EXPECT_EQ(c.ret, r.accepted) << r.what;
  }
  struct stat st;
  ASSERT_EQ(stat(root.Path(std::string(loginfx::kOtpDir) + ".used").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string used = root.Read(std::string(loginfx::kOtpDir) + ".used");
  EXPECT_EQ(used.find("266759"), std::string::npos) << used;
  EXPECT_NE(used.find("37037038 alice"), std::string::npos) << used;

  // Eight logins racing with one fresh code: exactly one passes.
  vt::ChildOptions o;
  o.env = {{"VELKCGI_STANDIN_TIME", "1111111170"}};
  char code[16];
  ASSERT_EQ(StandinHotp(reinterpret_cast<const unsigned char*>(kRfcKey), 20, 37037039, 6, code,
                        sizeof code),
            0);
  vt::ChildResult race = vt::RunChild(o, [&] {
    int go[2];
    if (pipe(go) != 0) return -1;
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        char b;
        if (read(go[0], &b, 1) != 0) _exit(3);
        _exit(VELKGoogleAuthByName("alice", code) == 0 ? 0 : 1);
      }
      if (pid > 0) kids.push_back(pid);
    }
    close(go[1]);  // all start at once
    int passed = 0;
    for (pid_t pid : kids) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++passed;
      }
    }
    return kids.size() == 8 ? passed : -1;
  });
  EXPECT_EQ(race.ret, 1);
}

enum class Entry { kWithCode, kPasswordOnly, kPasswordOnlyEx };

// A login of a user with a one-time password, with the clock fixed at
// T=1111111111 (code "050471").
vt::ChildResult OtpLogin(loginfx::World& w, const char* user, const char* code, Entry entry) {
  loginfx::Env env = loginfx::Request();
  env.push_back({"VELKCGI_STANDIN_TIME", "1111111111"});
  (void)w;
  return loginfx::RunLogin(env, [&](CgiContext* ctx) {
    std::string pw = std::string("pw-") + user;
    LoginInfo info = loginfx::Info(user, pw.c_str(), 3);
    char sid[128];
    switch (entry) {
      case Entry::kWithCode:
        return VelkCgiLoginWithOTPAuth(ctx, sid, sizeof sid, &info, code);
      case Entry::kPasswordOnly:
        return VelkCgiLogin(ctx, sid, sizeof sid, &info);
      case Entry::kPasswordOnlyEx:
        return VelkCgiLoginEx(ctx, sid, sizeof sid, &info);
    }
    return 99;
  });
}

TEST(LoginOtp, LoginResultsAndReports) {
  loginfx::World w;
  w.root().Write(std::string(loginfx::kOtpDir) + "alice", std::string(kRfcKeyBase32) + "\n", 0600);
  const Entry code = Entry::kWithCode;
  struct Row {
    const char* user;
    const char* code;
    Entry entry;
    int want;
    int attempts;  // failed attempts recorded by this login
  } rows[] = {
      {"alice", nullptr, code, -5, 0},  // none given: not a failure
      {"alice", "", code, -5, 0},
      {"alice", "123456", code, -6, 1},
      // the password alone never signs in an account that has a secret
      {"alice", nullptr, Entry::kPasswordOnly, -5, 0},
      {"alice", nullptr, Entry::kPasswordOnlyEx, -5, 0},
      {"alice", "050471", code, 1, 0},
      {"alice", "050471", code, -6, 1},  // the same code again: a replay
      {"admin", nullptr, code, 1, 0},    // no secret: no one-time password
      {"admin", "999999", code, 1, 0},
      {"admin", nullptr, Entry::kPasswordOnly, 1, 0},
      {"admin", nullptr, Entry::kPasswordOnlyEx, 1, 0},
  };
  size_t sessions = 0;
  for (const Row& r : rows) {
    std::string what = std::string(r.user) + " code " + (r.code ? r.code : "(null)") + " entry " +
                       std::to_string(static_cast<int>(r.entry));
    vt::ChildResult c = OtpLogin(w, r.user, r.code, r.entry);
    EXPECT_EQ(c.ret, r.want) << what << "\n" << c.LogText();
    EXPECT_EQ(w.Attempts(loginfx::kClient), r.attempts) << what;
    if (r.want == 1) ++sessions;
    EXPECT_EQ(w.StoreLines().size(), sessions) << what << ": a session only for a login";
    VELKAutoBlockResetByIP(loginfx::kClient);
  }
}

TEST(LoginOtp, SecretThatCannotBeCheckedFailsClosed) {
  loginfx::World w;
  w.root().Mkdir("/usr/velk/etc/private/otp", 0700);
  // A secret path that loops: access fails, but not because it is absent.
  std::string loop = w.root().Path(std::string(loginfx::kOtpDir) + "alice");
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  // A user whose name cannot name a secret file.
  w.AddUser("a/b");
  for (const char* user : {"alice", "a/b"}) {
    vt::ChildResult c = OtpLogin(w, user, "050471", Entry::kWithCode);
    EXPECT_EQ(c.ret, -4) << user << "\n" << c.LogText();
    EXPECT_TRUE(w.StoreLines().empty()) << user;
  }
  vt::ChildResult direct = loginfx::Run({}, [] { return velk::OtpCheck(nullptr, "1"); });
  EXPECT_EQ(direct.ret, -6);
  EXPECT_TRUE(direct.Logged("Bad parameter")) << direct.LogText();
}

// Without a code (NULL) the test of an account that has a secret answers
// "code needed", as an empty code does.
TEST(LoginOtp, TestLoginWithoutCodeNeedsTheCode) {
  loginfx::World w;
  w.root().Write(std::string(loginfx::kOtpDir) + "alice", std::string(kRfcKeyBase32) + "\n", 0600);
  loginfx::Env env = loginfx::Request();
  env.push_back({"VELKCGI_STANDIN_TIME", "1111111111"});
  vt::ChildResult c = loginfx::Run(env, [] {
    LoginInfo info = loginfx::Info("alice", "pw-alice", 0);
    int a = VelkCgiTestLogin(&info, nullptr);
    int b = VelkCgiTestLogin(&info, "");
    int d = VelkCgiTestLogin(&info, "050471");
    int e = VelkCgiTestLogin(&info, "000000");
    printf("%d %d %d %d", a, b, d, e);
    return 0;
  });
  EXPECT_EQ(c.out, "-5 -5 1 -6") << c.LogText();
}

}  // namespace
