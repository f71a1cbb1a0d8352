// What a login checks before it creates a session: who may log in by kind
// and flags, "root", PAM's answers, pam_end, and the conversation.
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <string>

#include "login/login_internal.h"
#include "login_fixture.h"

namespace {

using loginfx::Key;

// The password of each row is right ("pw-" plus the name), so only the flags decide between 1 and
// -3. The flags are bits: admin with 14 (2+4+8) has every bit used in this table but his own and
// is refused, just as alice is with 13 (1+4+8). A new World per row keeps sessions and failure
// counts of one row out of the next.
TEST(LoginChecks, PermissionTable) {
  struct Row {
    const char* user;
    int flags;
    int want;
    // Null in the refused rows and read only where want is 1; a row that expects a login must set
    // it, because a std::string is built from it.
    const char* userType;  // when logged in
  } rows[] = {
      {"admin", 1, 1, "1"},
      {"admin", 2, -3, nullptr},  // an administrator needs flag 1
      {"admin", 14, -3, nullptr},
      {"alice", 2, 1, "1"},
      {"alice", 1, -3, nullptr},  // a local user needs flag 2
      {"alice", 13, -3, nullptr},
      {"CORP\\dave", 4, 1, "2"},
      {"CORP\\dave", 3, -3, nullptr},  // a domain user needs flag 4
      {"CORP\\dave", 8, -3, nullptr},
      {"CORP\\boss", 4, -3, nullptr},  // a domain administrator needs 1 and 4
      {"CORP\\boss", 1, -3, nullptr},
      {"CORP\\boss", 5, 1, "2"},
      {"erin@example.com", 8, 1, "8"},
      {"erin@example.com", 4, -3, nullptr},
      {"erin@example.com", 2, -3, nullptr},
  };
  for (const Row& row : rows) {
    loginfx::World w;
    std::string password = std::string("pw-") + row.user;
    vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      LoginInfo info = loginfx::Info(row.user, password.c_str(), row.flags, 0, "webui");
      char sid[128];
      return VelkCgiLogin(ctx, sid, sizeof sid, &info);
    });
    std::string what = std::string(row.user) + " flags " + std::to_string(row.flags);
    ASSERT_TRUE(r.returned) << what << r.err;
    EXPECT_EQ(r.ret, row.want) << what << "\n" << r.LogText();
    std::vector<std::string> lines = w.StoreLines();
    if (row.want == 1) {
      ASSERT_EQ(lines.size(), 1u) << what;
      EXPECT_EQ(Key(lines[0], "userType"), row.userType) << what;
      // Type "1" sessions must not carry uid and gid at all, while the other types must have both.
      // Key reports a missing key as "(absent)", so the test can tell a missing key from an empty
      // value.
      if (std::string(row.userType) != "1") {
        EXPECT_NE(Key(lines[0], "uid"), "(absent)") << what;
        EXPECT_NE(Key(lines[0], "gid"), "(absent)") << what;
      } else {
        EXPECT_EQ(Key(lines[0], "uid"), "(absent)") << what;
      }
    } else {
      // Refused for its flags, the login leaves no session and no count, although the same -3 from
      // another cause can count, as the root test shows.
      EXPECT_TRUE(lines.empty()) << what;
      EXPECT_EQ(w.Attempts(loginfx::kClient), 0)
          << "a missing permission is no failed attempt: " << what;
    }
  }
}

// The permission table only asks that uid and gid are present; this test pins their values. The
// assertion on the result has to come first, since a refused login leaves the store empty and
// index 0 would be out of range.
TEST(LoginChecks, DomainUserGetsUidAndGid) {
  loginfx::World w;
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    LoginInfo info = loginfx::Info("CORP\\dave", "pw-CORP\\dave", 4, 0, "webui");
    char sid[128];
    return VelkCgiLogin(ctx, sid, sizeof sid, &info);
  });
  ASSERT_EQ(r.ret, 1) << r.LogText();
  EXPECT_EQ(Key(w.StoreLines()[0], "uid"), "200001");
  EXPECT_EQ(Key(w.StoreLines()[0], "gid"), "200000");
}

TEST(LoginChecks, RootIsRefusedBeforePamInAnyCase) {
  for (const char* name : {"root", "ROOT", "Root", "rOoT"}) {
    loginfx::World w;
    // The account exists in exactly this spelling, so an unknown name cannot be the reason for the
    // refusal.
    w.AddUser(name);
    // A service that does not exist: asking PAM would log pam_start.
    vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      std::string pw = std::string("pw-") + name;
      // 15 is 1+2+4+8, so no missing flag can explain the -3 either. If the name got as far as
      // PAM, this service would give -4 instead.
      LoginInfo info = loginfx::Info(name, pw.c_str(), 15, 0, "no-such-service");
      char sid[128];
      return VelkCgiLogin(ctx, sid, sizeof sid, &info);
    });
    EXPECT_EQ(r.ret, -3) << name;
    EXPECT_FALSE(r.Logged("pam_start")) << name << r.LogText();
    EXPECT_TRUE(w.StoreLines().empty()) << name;
    EXPECT_EQ(w.Attempts(loginfx::kClient), 1) << name << " counts as a failed attempt";
  }
}

// PamCheck is called directly, with no flags, session or context, so the result is PAM's answer
// alone. A wrong password, an empty one, an unknown user and an empty name share -2: the caller
// cannot learn from the code whether an account exists.
TEST(LoginChecks, RealPamAnswers) {
  struct Row {
    const char* user;
    const char* password;
    const char* service;
    int want;
  } rows[] = {
      {"alice", "pw-alice", "webui", 1},
      {"alice", "wrong", "webui", -2},
      {"alice", "", "webui", -2},
      {"ghost", "pw-ghost", "webui", -2},
      {"", "x", "webui", -2},
      {"alice", "pw-alice", "other-service", -4},  // no such service: pam_start... fails
  };
  for (const Row& row : rows) {
    loginfx::World w;
    w.pam().AddService("onlyweb", w.pam().MatrixLines());
    vt::ChildResult r = loginfx::Run(
        loginfx::Request(), [&] { return velk::PamCheck(row.user, row.password, row.service); });
    EXPECT_EQ(r.ret, row.want) << row.user << "/" << row.password << "/" << row.service << "\n"
                               << r.LogText();
  }
}

TEST(LoginChecks, AccountCheckOfAnotherServiceIsDenied) {
  loginfx::World w;
  w.pam().AddService("onlyweb", w.pam().MatrixLines());
  w.pam().AddUser("frank", "pw-frank", "webui");  // allowed for webui only
  vt::ChildResult r = loginfx::Run(loginfx::Request(), [&] {
    // Frank's password is right both times, so the -3 can only come from the account step of
    // "onlyweb". Both results travel in one exit value: -3 * 10 + 1 = -29. The operands of + may
    // be evaluated in either order, so neither check may depend on the other having run.
    return velk::PamCheck("frank", "pw-frank", "onlyweb") * 10 +
           velk::PamCheck("frank", "pw-frank", "webui");
  });
  EXPECT_EQ(r.ret, -3 * 10 + 1) << r.LogText();
}

// Both oversized logins run in one child, so the second also shows that the process survived the
// first. Each must be an ordinary refusal: -2 * 10 - 2 = -22, whereas an error of -4 in the second
// would give -24.
TEST(LoginChecks, HugeUserAndPassword) {
  loginfx::World w;
  std::string huge(100000, 'a');
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
    LoginInfo a = loginfx::Info(huge.c_str(), "pw", 2);
    LoginInfo b = loginfx::Info("alice", huge.c_str(), 2);
    char sid[128];
    int ra = VelkCgiLogin(ctx, sid, sizeof sid, &a);
    int rb = VelkCgiLogin(ctx, sid, sizeof sid, &b);
    return ra * 10 + rb;
  });
  EXPECT_EQ(r.ret, -2 * 10 - 2) << r.LogText();
  EXPECT_TRUE(w.StoreLines().empty());
}

// Every PAM code through real Linux-PAM, from a module configured to answer
// with it.
TEST(LoginChecks, PamCodeMapping) {
  // The codes the module returns in the auth step and in the account step; 0 is PAM_SUCCESS. The
  // step matters as much as the code: PAM_PERM_DENIED is -2 from auth but -3 from account, and
  // PAM_MAXTRIES is -3 from auth but -4 from account.
  struct Row {
    int auth;
    int account;
    int want;
    // Whether an "auth_pam: " message is expected. Only the auth codes that say nothing about the
    // credentials write one; the account codes that end in -4 do not write this one.
    bool logged;
  } rows[] = {
      {PAM_PERM_DENIED, 0, -2, false},      {PAM_AUTH_ERR, 0, -2, false},
      {PAM_USER_UNKNOWN, 0, -2, false},     {PAM_MAXTRIES, 0, -3, false},
      {PAM_ACCT_EXPIRED, 0, -1, false},     {PAM_SYSTEM_ERR, 0, -4, true},
      {PAM_AUTHINFO_UNAVAIL, 0, -4, true},  {0, PAM_PERM_DENIED, -3, false},
      {0, PAM_AUTH_ERR, -2, false},         {0, PAM_USER_UNKNOWN, -2, false},
      {0, PAM_MAXTRIES, -4, false},         {0, PAM_ACCT_EXPIRED, -1, false},
      {0, PAM_NEW_AUTHTOK_REQD, -4, false}, {0, 0, 1, false},
  };
  for (const Row& row : rows) {
    loginfx::World w;
    std::string mod = VELKTEST_PAM_CODE_MODULE;
    // One module serves both steps, each with its own argument. With auth=0 the first step
    // succeeds and the account code decides the result.
    w.pam().AddService("codes", "auth required " + mod + " auth=" + std::to_string(row.auth) +
                                    "\naccount required " + mod +
                                    " account=" + std::to_string(row.account) + "\n");
    vt::ChildResult r =
        loginfx::Run(loginfx::Request(), [] { return velk::PamCheck("alice", "x", "codes"); });
    std::string what =
        "auth=" + std::to_string(row.auth) + " account=" + std::to_string(row.account);
    EXPECT_EQ(r.ret, row.want) << what << "\n" << r.LogText();
    EXPECT_EQ(r.Logged("auth_pam: "), row.logged) << what << "\n" << r.LogText();
  }
}

// A PAM that cannot check (a module's system error, a service that cannot
// be started) says nothing about the password: the login fails with -4 and
// a message, and the auto-block count of the client stays as it was. Only a
// refusal of the credentials or of the account counts.
TEST(LoginChecks, OnlyRefusalsCountAsFailedLogins) {
  struct Row {
    const char* service;  // "codes": the code module with auth and account below
    int auth;
    int account;
    int want;
    // The count after one login. The test login that follows in the same World adds the same
    // amount again, so a refusal ends at 2 and an error stays at 0.
    int counted;
  } rows[] = {
      {"codes", PAM_SYSTEM_ERR, 0, -4, 0},
      {"codes", PAM_AUTHINFO_UNAVAIL, 0, -4, 0},
      {"codes", 0, PAM_NEW_AUTHTOK_REQD, -4, 0},
      {"codes", 0, PAM_MAXTRIES, -4, 0},
      {"no-such-service", 0, 0, -4, 0},  // pam_start fails
      {"broken", 0, 0, -4, 0},           // its module cannot be loaded
      {"codes", PAM_AUTH_ERR, 0, -2, 1},
      {"codes", PAM_USER_UNKNOWN, 0, -2, 1},
      {"codes", PAM_MAXTRIES, 0, -3, 1},
      {"codes", 0, PAM_PERM_DENIED, -3, 1},
      {"codes", 0, PAM_ACCT_EXPIRED, -1, 1},
  };
  for (const Row& row : rows) {
    loginfx::World w;
    std::string mod = VELKTEST_PAM_CODE_MODULE;
    w.pam().AddService("codes", "auth required " + mod + " auth=" + std::to_string(row.auth) +
                                    "\naccount required " + mod +
                                    " account=" + std::to_string(row.account) + "\n");
    // This service is configured but its auth module names a file that is not there, a different
    // failure from a service that has no configuration at all. Both helper services are written
    // for every row, and row.service picks one.
    w.pam().AddService("broken", "auth required " + w.root().Path("/no/pam_missing.so") +
                                     "\naccount required " + mod + "\n");
    std::string what = std::string(row.service) + " auth=" + std::to_string(row.auth) +
                       " account=" + std::to_string(row.account);
    vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL, 0, row.service);
      char sid[128];
      return VelkCgiLogin(ctx, sid, sizeof sid, &info);
    });
    EXPECT_EQ(r.ret, row.want) << what << "\n" << r.LogText();
    EXPECT_EQ(w.Attempts(loginfx::kClient), row.counted) << what;
    // Any message will do here, because the account codes that give -4 are logged without the
    // "auth_pam: " prefix.
    if (row.want == -4) {
      EXPECT_FALSE(r.log.empty()) << what << ": a system error is logged";
    }
    // Flags 0 would not get a session login through, so the equal result shows that the test login
    // maps PAM's answers alike without looking at them.
    vt::ChildResult t = loginfx::Run(loginfx::Request(), [&] {
      LoginInfo info = loginfx::Info("alice", "pw-alice", 0, 0, row.service);
      return VelkCgiTestLogin(&info, nullptr);
    });
    EXPECT_EQ(t.ret, row.want) << "test login, " << what;
    EXPECT_EQ(w.Attempts(loginfx::kClient), 2 * row.counted) << "test login, " << what;
  }
}

// The NEEDED entries of the shared library, as readelf prints them.
std::string NeededByTheLibrary() {
  std::string needed;
  FILE* p = popen(("readelf -d '" + std::string(VELKTEST_LIBRARY_FILE) + "'").c_str(), "r");
  if (p == nullptr) return needed;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    if (strstr(line, "(NEEDED)") != nullptr) needed += line;
  }
  // pclose waits for the shell and returns its exit status; on failure, lines already read are
  // dropped so that a partial list is not taken for the whole one.
  if (pclose(p) != 0) needed.clear();
  return needed;
}

// libpam is loaded by the first password check, not by the loader: the
// shared library does not need it, and without it a login is an error with
// a message, never a failed login that counts.
TEST(LoginChecks, WithoutPamALoginIsAnErrorThatCountsNothing) {
  const std::string needed = NeededByTheLibrary();
  EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libpam"), std::string::npos) << needed;

  loginfx::World w;
  loginfx::Env env = loginfx::Request();
  // The variable is set for the child alone, so the load fails there and the other tests keep
  // their PAM. Both calls below share that process, so the second one meets a load that has
  // already failed once.
  env.push_back({"VELKCGI_PAM_LIBRARY", "libvelkcgi-test-no-such-pam.so.0"});
  vt::ChildResult r = loginfx::RunLogin(env, [](CgiContext* ctx) {
    LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL);
    char sid[128];
    int login = VelkCgiLogin(ctx, sid, sizeof sid, &info);
    int test = VelkCgiTestLogin(&info, nullptr);
    // Folds two results into one: equal codes pass through, different ones give 100 + test. A
    // login of -4 with a test of 1 returns 101, which cannot be mistaken for the expected -4.
    return login == test ? login : 100 + test;
  });
  EXPECT_EQ(r.ret, -4) << r.LogText();
  EXPECT_TRUE(r.Logged("PAM is not available")) << r.LogText();
  EXPECT_TRUE(r.Logged("libvelkcgi-test-no-such-pam.so.0")) << r.LogText();
  EXPECT_EQ(w.Attempts(loginfx::kClient), 0);
  EXPECT_TRUE(w.StoreLines().empty());
}

// Nor does every process load what only a passkey needs: libcrypto and
// libcbor come with the first passkey handled.
TEST(LoginChecks, PasskeyLibrariesAreNotLoadedAtStartUp) {
  const std::string needed = NeededByTheLibrary();
  EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libcbor"), std::string::npos) << needed;
}

// The password is right, so without the failing pam_end the result would be 1. The second run,
// without the variable, proves that the -4 comes from pam_end and not from the setup.
TEST(LoginChecks, FailedPamEndTurnsSuccessIntoError) {
  loginfx::World w;
  vt::ChildOptions o;
  o.env = loginfx::Request();
  o.env.push_back({"VELKTEST_PAM_END_FAIL", "1"});
  vt::ChildResult r = vt::RunChild(o, [] {
    vt::StartPam();
    LoginInfo info = loginfx::Info("alice", "pw-alice", 2);
    return VelkCgiTestLogin(&info, nullptr);
  });
  EXPECT_EQ(r.ret, -4) << r.LogText();
  bool bare = false;
  // rfind from position 0 matches only at the start of the line, so a message with a file and line
  // in front of it does not count.
  for (const std::string& l : r.log) bare |= l.rfind("pam_end: ", 0) == 0;
  EXPECT_TRUE(bare) << "logged without file and line: " << r.LogText();

  vt::ChildResult ok = loginfx::Run(loginfx::Request(), [] {
    LoginInfo info = loginfx::Info("alice", "pw-alice", 2);
    return VelkCgiTestLogin(&info, nullptr);
  });
  EXPECT_EQ(ok.ret, 1) << ok.LogText();
}

TEST(LoginChecks, TestLoginIgnoresFlagsAndRootRuleAndCreatesNothing) {
  loginfx::World w;
  vt::ChildResult r = loginfx::Run(loginfx::Request(), [] {
    LoginInfo root = loginfx::Info("root", "pw-root", 0);
    LoginInfo dave = loginfx::Info("CORP\\dave", "pw-CORP\\dave", 0, 0, "webui");
    LoginInfo bad = loginfx::Info("alice", "nope", 0);
    // The failure has to come first: the count of 1 at the end then shows that the two later
    // successes did not reset it. The results are printed in another order than they were made:
    // root, dave, then the bad one.
    int b = VelkCgiTestLogin(&bad, nullptr);
    int rt = VelkCgiTestLogin(&root, nullptr);
    int d = VelkCgiTestLogin(&dave, nullptr);
    printf("%d %d %d", rt, d, b);
    return 0;
  });
  EXPECT_EQ(r.out, "1 1 -2") << r.LogText();
  // Not even an empty session store may appear.
  EXPECT_FALSE(w.root().Exists(loginfx::kStore));
  EXPECT_EQ(w.Attempts(loginfx::kClient), 1) << "the success after the failure clears nothing";
}

// The conversation gets the user and password as its data pointer and picks by message style: echo
// on is answered with the name, echo off with the password. Text and error messages need no answer
// and get a null one, yet still hold a slot, so the replies line up with the messages.
TEST(LoginChecks, Conversation) {
  const char* pair[2] = {"alice", "s3cret"};
  struct pam_message m[4] = {{PAM_PROMPT_ECHO_ON, "login:"},
                             {PAM_PROMPT_ECHO_OFF, "Password:"},
                             {PAM_TEXT_INFO, "hello"},
                             {PAM_ERROR_MSG, "oops"}};
  const struct pam_message* msgs[4] = {&m[0], &m[1], &m[2], &m[3]};
  struct pam_response* resp = nullptr;
  ASSERT_EQ(velk::PamConversation(4, msgs, &resp, pair), PAM_SUCCESS);
  ASSERT_NE(resp, nullptr);
  EXPECT_STREQ(resp[0].resp, "alice");
  EXPECT_STREQ(resp[1].resp, "s3cret");
  EXPECT_EQ(resp[2].resp, nullptr);
  EXPECT_EQ(resp[3].resp, nullptr);
  // The caller owns the replies: first each string, then the array. free accepts the null strings
  // of the last two.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(resp[i].resp_retcode, 0);
    free(resp[i].resp);
  }
  free(resp);

  struct pam_message odd = {99, "?"};
  // The password prompt comes before the unknown style, so an answer has already been made when
  // the call fails. The reply pointer must stay null, leaving the caller nothing to free and no
  // half-filled array.
  const struct pam_message* oddMsgs[2] = {&m[1], &odd};
  resp = nullptr;
  EXPECT_EQ(velk::PamConversation(2, oddMsgs, &resp, pair), PAM_CONV_ERR);
  EXPECT_EQ(resp, nullptr);
}

}  // namespace

namespace {

TEST(LoginSettings, DefaultPamServiceIsASetting) {
  loginfx::World w;
  w.pam().AddService("velkalt", w.pam().MatrixLines());
  w.pam().AddUser("gina", "pw-gina", "velkalt");  // the account check passes for velkalt only
  // Each call logs in from a new child, so the settings, which a process reads once, are read
  // afresh after login.conf is written.
  auto login = [&] {
    vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
      LoginInfo info = loginfx::Info("gina", "pw-gina", VELKCGI_LOGIN_LOCAL);  // no service
      char sid[128];
      return VelkCgiLoginEx(ctx, sid, sizeof sid, &info);
    });
    return r.ret;
  };
  EXPECT_EQ(login(), -3) << "the default service is webui";
  w.root().Write("/usr/velk/etc/login.conf", "pam_service=\"velkalt\"\n");
  EXPECT_EQ(login(), 1);
}

// A session id is 24 characters followed by the serial number. "MY-BOX:7" loses the dash and the
// colon and gives "MYBOX7", so the id is 30 long; an empty custom serial falls back to "SN0042";
// with neither set, the id ends after the 24.
TEST(LoginSettings, CustomSerialNumberComesFirst) {
  struct Row {
    const char* conf;
    const char* suffix;
  } rows[] = {{"serial=\"SN0042\"\ncustom_serial=\"MY-BOX:7\"\n", "MYBOX7"},  // kept: [A-Za-z0-9.]
              {"serial=\"SN0042\"\ncustom_serial=\"\"\n", "SN0042"},
              {"", ""}};
  for (const Row& row : rows) {
    loginfx::World w;
    w.root().Write("/usr/velk/etc/device.conf", row.conf);
    vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
      // No password and no flags: this way of logging in asks for neither, so the test depends on
      // the device settings alone.
      LoginInfo info = loginfx::Info("alice", nullptr, 0);
      char sid[128] = "";
      int ret = VelkCgiLoginNoAuth(ctx, sid, sizeof sid, &info);
      printf("SID=%s\n", sid);
      return ret;
    });
    ASSERT_EQ(r.ret, 1) << r.LogText();
    std::string sid = loginfx::Key(w.StoreLines().at(0), "id");
    EXPECT_EQ(sid.size(), 24 + strlen(row.suffix)) << row.conf;
    EXPECT_EQ(sid.substr(24), row.suffix) << row.conf;
  }
}

}  // namespace
