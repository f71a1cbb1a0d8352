// A login through real PAM and the session it leaves: record, access-time
// file, cookie, token header, HTTP_COOKIE and USERNAME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "login/login_internal.h"
#include "login_fixture.h"
#include "velkcgi/platform/velkplatform.h"

namespace {

using loginfx::Header;
using loginfx::Key;

struct Outcome {
  vt::ChildResult child;
  std::string sid;
};

// The child logs in and then acts as the rest of the same request, looking the session up by
// cookie and by identifier. The parent compares what it printed with the store, the access-time
// file and the headers, which must all agree on one identifier and one token.
TEST(LoginFlow, RealPamLoginCreatesTheWholeSession) {
  loginfx::World w;
  vt::ChildResult r = loginfx::RunLogin(
      loginfx::Request(loginfx::kClient, "enable_velk_token=yes"), [](CgiContext* ctx) {
        LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL);
        char sid[128] = "";
        int ret = VelkCgiLogin(ctx, sid, sizeof sid, &info);
        // The rest of the request finds the new session.
        VelkCgiLoadInCookies(ctx);
        printf("SID=%s\nCOOKIE_ID=%s\n", sid, VelkCgiGetInCookies(ctx, "id", "(none)"));
        char name[64] = "";
        // The array is passed as a pointer, so printf reads it only after the lookup has returned
        // and filled it, whatever the order in which the arguments are evaluated.
        printf("BY_SID=%d:%s\n", VelkCgiJsonRecordGetBySID(ctx, sid, 1, name, sizeof name), name);
        printf("BY_USER=%d\n", VelkCgiJsonRecordGetBySID(ctx, "alice", 1, name, sizeof name));
        return ret;
      });
  ASSERT_TRUE(r.returned) << r.err;
  ASSERT_EQ(r.ret, 1) << r.LogText() << r.err;
  std::string sid = Header(r.out, "SID").empty() ? "" : "";
  // "BY_SID=" contains "SID=" as well. The first match is the right one because the child prints
  // the identifier's line before the lookup lines.
  size_t at = r.out.find("SID=");
  ASSERT_NE(at, std::string::npos);
  sid = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
  ASSERT_FALSE(sid.empty());
  EXPECT_LE(sid.size(), 99u);
  EXPECT_TRUE(loginfx::InAlphabet(sid, ":/")) << sid;
  // Six is the length of "SN0042", the serial that World writes to device.conf; another serial
  // there needs this number changed as well.
  EXPECT_EQ(sid.substr(sid.size() - 6), "SN0042") << "the serial number ends the identifier";

  // The record.
  std::vector<std::string> lines = w.StoreLines();
  // This has to be an ASSERT: the checks below index lines[0], which doesn't exist when the store
  // is empty.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Key(lines[0], "host"), "10.0.0.7");
  EXPECT_EQ(Key(lines[0], "name"), "alice");
  EXPECT_EQ(Key(lines[0], "id"), sid);
  EXPECT_EQ(Key(lines[0], "pos"), "1");
  EXPECT_EQ(Key(lines[0], "userType"), "1");
  EXPECT_EQ(Key(lines[0], "duration"), "0");
  EXPECT_EQ(Key(lines[0], "app"), "current.users");
  std::string token = Key(lines[0], "velktoken");
  EXPECT_NE(token, "--------");
  // InAlphabet accepts letters, digits, '.' and '/', less the banned characters. With '/' banned
  // here, a token may hold only letters, digits and dots.
  EXPECT_TRUE(loginfx::InAlphabet(token, "~!@#$%^&*(){}[]=:/,;?+'\"\\")) << token;
  EXPECT_LE(lines[0].size(), velk::kMaxRecordLen);

  // Files and modes.
  struct stat st;
  ASSERT_EQ(stat(w.root().Path(loginfx::kStore).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The identifier is used as a file name, which is one reason it may hold no '/': the path would
  // then point into a subdirectory.
  std::string atime = std::string(loginfx::kAccessDir) + "/" + sid;
  ASSERT_EQ(stat(w.root().Path(atime).c_str(), &st), 0) << atime;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // The header block, and the environment for the rest of the request.
  EXPECT_EQ(Header(r.out, "X-VELK-TOKEN"), token);
  std::string cookie = Header(r.out, "Set-Cookie");
  // rfind with position 0 can match only at the start, so this is a prefix test. The ';' closes
  // the identifier, so a longer one that merely begins with sid fails.
  EXPECT_EQ(cookie.rfind("id=" + sid + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("path=/"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("expires="), std::string::npos) << "a browser-session cookie: " << cookie;
  // The login must have set HTTP_COOKIE in its own process, since the request's environment had
  // none. The trailing newline makes the match cover the whole value.
  EXPECT_NE(r.out.find("HTTP_COOKIE=id=" + sid + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("COOKIE_ID=" + sid + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("USERNAME=alice\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BY_SID=1:alice\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BY_USER=0\n"), std::string::npos) << "a user name is no identifier";
  // Nothing secret in the log.
  EXPECT_EQ(r.LogText().find(sid.substr(0, 24)), std::string::npos);
  EXPECT_EQ(w.Attempts("10.0.0.7"), 0);
}

TEST(LoginFlow, WithoutTokenRequestTheRecordHasThePlaceholder) {
  loginfx::World w;
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    LoginInfo info = loginfx::Info("admin", "pw-admin", VELKCGI_LOGIN_ADMIN);
    char sid[128];
    return VelkCgiLogin(ctx, sid, sizeof sid, &info);
  });
  ASSERT_EQ(r.ret, 1) << r.LogText();
  ASSERT_EQ(w.StoreLines().size(), 1u);
  EXPECT_EQ(Key(w.StoreLines()[0], "velktoken"), "--------");
  EXPECT_EQ(Header(r.out, "X-VELK-TOKEN"), "");
  // Header returns "" both for a missing header and for an empty one; searching the raw output
  // shows that the name isn't printed at all.
  EXPECT_EQ(r.out.find("X-VELK-TOKEN"), std::string::npos);
}

TEST(LoginFlow, RememberOneLastsThirtyDaysRememberTwoOnlyTheCookie) {
  // The duration is in minutes: 30 days * 24 * 60 = 43200. With 2 the record keeps "0" like an
  // ordinary session, and only the cookie gets an expiry.
  struct Row {
    int remember;
    const char* duration;
    bool persistentCookie;
  } rows[] = {{0, "0", false}, {1, "43200", true}, {2, "0", true}};
  for (const Row& row : rows) {
    loginfx::World w;
    vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [&](CgiContext* ctx) {
      LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL, row.remember);
      char sid[128];
      return VelkCgiLogin(ctx, sid, sizeof sid, &info);
    });
    ASSERT_EQ(r.ret, 1) << "remember " << row.remember << r.LogText();
    ASSERT_EQ(w.StoreLines().size(), 1u);
    EXPECT_EQ(Key(w.StoreLines()[0], "duration"), row.duration) << "remember " << row.remember;
    std::string cookie = Header(r.out, "Set-Cookie");
    EXPECT_EQ(cookie.find(";expires=") != std::string::npos, row.persistentCookie)
        << "remember " << row.remember << ": " << cookie;
  }
}

TEST(LoginFlow, ProgramsDurationIsKept) {
  loginfx::World w;
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    // Both options compete with a value the login would otherwise take: remember 1 alone gives a
    // duration of 43200, and the request's address is 10.0.0.7. The record must show the options
    // instead.
    VelkCgiSetOption(ctx, VELKCGI_OPT_DURATION, 15);
    VelkCgiSetOption(ctx, VELKCGI_OPT_HOST, "192.168.50.1");
    LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL, 1);
    char sid[128];
    return VelkCgiLoginEx(ctx, sid, sizeof sid, &info);
  });
  ASSERT_EQ(r.ret, 1) << r.LogText();
  ASSERT_EQ(w.StoreLines().size(), 1u);
  EXPECT_EQ(Key(w.StoreLines()[0], "duration"), "15");
  EXPECT_EQ(Key(w.StoreLines()[0], "host"), "192.168.50.1") << "the program's host option wins";
  EXPECT_EQ(Header(r.out, "Set-Cookie"), "") << "LoginEx sets no cookie";
  EXPECT_NE(r.out.find("HTTP_COOKIE=(unset)"), std::string::npos);
}

// The session is recorded for a name PAM doesn't know. Unlike VelkCgiLogin, remember 1 here
// lengthens only the record's duration: the cookie gets no expiry, and HTTP_COOKIE stays unset for
// the rest of the request.
TEST(LoginFlow, NoAuthCreatesASessionWithoutAnyCheck) {
  loginfx::World w;
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    LoginInfo info = loginfx::Info("nobody-in-pam", nullptr, 0, 1);
    char sid[128] = "";
    int ret = VelkCgiLoginNoAuth(ctx, sid, sizeof sid, &info);
    printf("SID=%s\n", sid);
    return ret;
  });
  ASSERT_EQ(r.ret, 1) << r.LogText() << r.err;
  ASSERT_EQ(w.StoreLines().size(), 1u);
  EXPECT_EQ(Key(w.StoreLines()[0], "name"), "nobody-in-pam");
  EXPECT_EQ(Key(w.StoreLines()[0], "userType"), "(absent)");
  EXPECT_EQ(Key(w.StoreLines()[0], "duration"), "43200");
  std::string cookie = Header(r.out, "Set-Cookie");
  EXPECT_EQ(cookie.find(";expires="), std::string::npos) << cookie;
  EXPECT_NE(r.out.find("HTTP_COOKIE=(unset)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SID=" + Key(w.StoreLines()[0], "id") + "\n"), std::string::npos);
}

TEST(LoginFlow, RecordOverTheLimitIsRefusedAndNothingElseChanges) {
  loginfx::World w;
  // An older session is in the store beforehand, so the byte-for-byte comparison at the end shows
  // that the refused login neither appended to the file nor rewrote it.
  std::string before =
      "{ \"host\": \"10.0.0.1\", \"name\": \"bob\", \"id\": \"OLD1\", \"pos\": \"1\" }\n";
  w.root().Write(loginfx::kStore, before, 0600);
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    // The user and password are right, so it is the 700 extra bytes that make the login fail, at
    // the point where the record is added. The string lives until the login call has returned.
    std::string extra(700, 'e');
    VelkCgiSetOption(ctx, VELKCGI_OPT_EXTRA, extra.c_str());
    LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL);
    char sid[128];
    return VelkCgiLogin(ctx, sid, sizeof sid, &info);
  });
  EXPECT_EQ(r.ret, -4) << r.LogText();
  EXPECT_TRUE(r.Logged("VelkCgiLoginAddUser failed.")) << r.LogText();
  EXPECT_EQ(w.root().Read(loginfx::kStore), before);
  // The test passes for an empty directory and also for one that was never made, as ls then prints
  // nothing to standard output.
  EXPECT_EQ(vt::Sh("test -z \"$(ls -A '" + w.root().Path(loginfx::kAccessDir) + "')\""), 0)
      << "no access-time file is left behind";
  EXPECT_EQ(Header(r.out, "Set-Cookie"), "");
}

TEST(LoginFlow, BadParametersAndNoClientAddress) {
  loginfx::World w;
  struct Row {
    const char* what;
    // Every row returns the same -4, so the logged text is what tells a rejected parameter from a
    // missing address. The "CORP\dave" and last rows carry the right password, which leaves the
    // service or the address as the reason for failure.
    LoginInfo info;
    bool withAddr;
    const char* logged;
  } rows[] = {
      {"no user", loginfx::Info(nullptr, "x", 2), true, "Bad parameter."},
      {"no password", loginfx::Info("alice", nullptr, 2), true, "Bad parameter."},
      {"domain without service", loginfx::Info("CORP\\dave", "pw-CORP\\dave", 4), true,
       "Bad parameter."},
      {"directory without service", loginfx::Info("erin@example.com", "x", 8), true,
       "Bad parameter."},
      {"no client address", loginfx::Info("alice", "pw-alice", 2), false,
       "Failed to get client ip."},
  };
  for (const Row& row : rows) {
    loginfx::Env env = row.withAddr ? loginfx::Request() : loginfx::Env{{"REQUEST_METHOD", "GET"}};
    vt::ChildResult r = loginfx::RunLogin(env, [&](CgiContext* ctx) {
      char sid[128];
      return VelkCgiLogin(ctx, sid, sizeof sid, &row.info);
    });
    EXPECT_EQ(r.ret, -4) << row.what;
    EXPECT_TRUE(r.Logged(row.logged)) << row.what << ": " << r.LogText();
  }
  // All rows share one World, so a record left by any one of them would show up here.
  EXPECT_TRUE(w.StoreLines().empty());
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    char sid[4];
    // The calls are joined with &&, so the child returns 1 only if each of the four gives -4 for a
    // null LoginInfo; a single other result makes it 0.
    return VelkCgiLogin(ctx, sid, sizeof sid, nullptr) == -4 &&
           VelkCgiLoginEx(ctx, sid, 0, nullptr) == -4 && VelkCgiTestLogin(nullptr, nullptr) == -4 &&
           VelkCgiLoginNoAuth(ctx, sid, sizeof sid, nullptr) == -4;
  });
  EXPECT_EQ(r.ret, 1) << r.LogText();
}

TEST(LoginFlow, ReplaceCharsAndCryptSeed) {
  // A replaced character becomes the letter 'a' plus its distance from the start or from just
  // behind the previous replacement. In "ab:cd/e" the ':' is 2 from the start and gives 'c'; the
  // '/' is 2 from the "c" behind it and gives 'c' again.
  struct Row {
    const char* in;
    const char* set;
    const char* out;
  } rows[] = {{"a/b", ":/", "abb"},          // distance 1 from the start
              {"//", ":/", "aa"},            // 0, then 0 after the first
              {"ab:cd/e", ":/", "abccdce"},  // 2, then 2 after the ":"
              {"xyz", ":/", "xyz"},
              {"", ":/", ""}};
  for (const Row& r : rows) {
    // ReplaceChars works in place and keeps the length, so it gets a writable copy. For the empty
    // string, &s[0] points at the terminator.
    std::string s = r.in;
    velk::ReplaceChars(&s[0], r.set);
    EXPECT_EQ(s, r.out) << r.in;
  }
  // Counting restarts after each replacement, so thirty matches in a row are all at distance 0 and
  // all become 'a'.
  std::string longText(30, '/');
  velk::ReplaceChars(&longText[0], "/");
  EXPECT_EQ(longText, std::string(30, 'a'));
  // The '/' stands at index 27 with no match before it: 27 - 26 = 1, hence 'b'.
  std::string wrap = std::string(27, 'x') + "/";
  velk::ReplaceChars(&wrap[0], "/");
  EXPECT_EQ(wrap.back(), 'b') << "distance 27 wraps to 1";

  const char* h = velk::CryptSeed("alice10.0.0.7", 12345);
  ASSERT_NE(h, nullptr);
  // Copied before the second call, so that the comparison below stays meaningful even if both
  // calls return the same buffer.
  std::string first = h;
  EXPECT_EQ(first.size(), 13u);
  EXPECT_EQ(std::string(velk::CryptSeed("alice10.0.0.7", 12345)), first) << "same seed, same salt";
  // A crypt result begins with its salt, so its first character must be the one derived from the
  // time 12345.
  EXPECT_EQ(first[0], VLIBSystemTimeToSeed(12345));
}

}  // namespace
