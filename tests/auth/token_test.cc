// The request token: its three places, their agreement, the white list, the
// user-agent fragments and the once-per-process switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/auth_fixture.h"
#include "auth/token_internal.h"

namespace {

using authfx::Env;
using authfx::Store;

// These tests run the token functions mostly in a child process, one per request, with the request
// described by environment variables and the answer read back from the return value, the standard
// output and the log. A separate process matters because the switch keeps its first answer for the
// life of the process. Inside the child a context is set up, asked and freed, in that order. The
// referrer helpers need no context and are called directly.
struct TokenRow {
  const char* header;   // HTTP_X_VELK_TOKEN; nullptr: absent
  const char* query;    // QUERY_STRING of a GET request
  const char* referer;  // HTTP_REFERER; nullptr: absent
  int size;             // buffer size
  int want;
  const char* token;   // expected buffer on success
  // Read only for rows that expect a failure; rows without any token set it to false.
  bool logged = true;  // a failure is logged
};

vt::ChildResult GetToken(const TokenRow& r) {
  Env env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", r.query}};
  // A null field leaves the variable unset, which differs from an empty one: an empty header is a
  // failure, an absent one is passed over.
  if (r.header != nullptr) env.emplace_back("HTTP_X_VELK_TOKEN", r.header);
  if (r.referer != nullptr) env.emplace_back("HTTP_REFERER", r.referer);
  return vt::RunRequest(env, "", [&r] {
    CgiContext ctx{};
    VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
    char buf[128];
    // The fill shows whether the call wrote anything, and the terminator in the last byte keeps
    // the printf below inside the buffer even when it did not.
    memset(buf, '#', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    // The row's size is passed, not the real 128 bytes, so that short buffers can be tried.
    int rc = VelkCgiGetRequestToken(&ctx, buf, r.size);
    printf("%s", buf);
    fflush(stdout);
    VelkCgiFree(&ctx);
    return rc;
  });
}

TEST(Token, PlacesMustAgree) {
  vt::TempRoot root;
  const TokenRow rows[] = {
      {"abc", "VelkToken=abc", nullptr, 100, 1, "abc"},
      {"abc", "VelkToken=abd", nullptr, 100, 0, nullptr},
      {"", "VelkToken=abc", nullptr, 100, 0, nullptr},  // an empty header always fails
      {nullptr, "VelkToken=abc", nullptr, 100, 1, "abc"},
      {nullptr, "", "http://nas/page?a=1&VelkToken=abc#x", 100, 1, "abc"},
      {nullptr, "", "http://nas/page?VelkToken=abc;x", 100, 1, "abc"},
      // no token at all: 0 without a message
      {nullptr, "", "VelkToken=abc", 100, 0, nullptr, false},  // not a query parameter
      {nullptr, "", "http://nas/page?xVelkToken=abc&VelkToken=def", 100, 0, nullptr, false},
      {"abc", "", "http://nas/page?VelkToken=abd", 100, 0, nullptr},
      {"abc", "VelkToken=abc", "http://nas/page?VelkToken=abc", 100, 1, "abc"},
      {"a%2Fb%20c", "", nullptr, 100, 1, "a/b c"},  // decoded after the comparison
      {"0123456789", "", nullptr, 8, 0, nullptr},   // cut by the buffer
      {"0123456", "", nullptr, 8, 1, "0123456"},
  };
  for (const TokenRow& r : rows) {
    std::string row = std::string("header=") + (r.header ? r.header : "(none)") +
                      " query=" + r.query + " referer=" + (r.referer ? r.referer : "(none)");
    auto res = GetToken(r);
    ASSERT_TRUE(res.returned) << row << res.err;
    EXPECT_EQ(r.want, res.ret) << row;
    if (r.want == 1) {
      EXPECT_EQ(r.token, res.out) << row;
    } else {
      EXPECT_EQ(r.logged, res.Logged("VelkCgiGetRequestToken Fail!")) << row << res.LogText();
      EXPECT_EQ(std::string(127, '#'), res.out) << row;  // no half-written token
    }
  }
}

TEST(Token, NoTokenAnywhereLeavesTheBufferAlone) {
  vt::TempRoot root;
  TokenRow r{nullptr, "a=1", nullptr, 100, 0, nullptr};
  auto res = GetToken(r);
  EXPECT_EQ(0, res.ret);
  // 127 is the 128-byte buffer less its terminator, so no byte was touched.
  EXPECT_EQ(std::string(127, '#'), res.out);
  EXPECT_TRUE(res.log.empty()) << res.LogText();
}

TEST(Token, RefererToken) {
  struct Row {
    const char* referer;
    const char* want;
  };
  const Row rows[] = {
      {"http://h/p?a=1&VelkToken=abc#x", "abc"},
      {"http://h/p?VelkToken=abc&b=2", "abc"},
      {"VelkToken=abc", ""},
      {"http://h/p?xVelkToken=abc&VelkToken=def", ""},
      {"http://h/p?a=1", ""},
      {nullptr, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.want, velk::RefererToken(r.referer)) << (r.referer ? r.referer : "(null)");
  }
  std::string longref = "http://h/p?VelkToken=" + std::string(150, 't');
  EXPECT_EQ(std::string(99, 't'), velk::RefererToken(longref.c_str()));
}

TEST(Token, ValidAgainstTheSessionToken) {
  struct Row {
    const char* header;
    const char* sid;
    int want;
  };
  // The match is exact: one character less, one more or another letter case fails. An empty or
  // null session id fails even with the right token.
  const Row rows[] = {
      {"Tok9xyz", "s1", 1}, {"Tok9xy", "s1", 0}, {"Tok9xyz1", "s1", 0},
      {"tok9xyz", "s1", 0}, {"Tok9xyz", "", 0},  {"Tok9xyz", nullptr, 0},
  };
  Store s;
  for (const Row& r : rows) {
    auto res = vt::RunRequest({{"HTTP_X_VELK_TOKEN", r.header}}, "", [&r] {
      CgiContext ctx{};
      VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
      // Option 2 holds the token to compare with. It is set by hand, as no session s1 is added to
      // the store.
      VelkCgiSetSzOption(&ctx, 2, "Tok9xyz");
      int rc = VelkCgiIsTokenValid(&ctx, r.sid);
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_EQ(r.want, res.ret) << r.header << " sid " << (r.sid ? r.sid : "(null)");
  }
}

TEST(Token, WhiteList) {
  Store s;
  // Blank lines are skipped, and spaces and the carriage return around /www/t.cgi are trimmed.
  s.root().Write("/usr/velk/etc.defaults/token.whitelist",
                 "/www/a.cgi\n"
                 "\n"
                 "   \t\n"
                 "/www/x.cgi?api=A&method=get\n"
                 "  /www/t.cgi  \r\n"
                 "/www/last.cgi");  // no final newline
  struct Row {
    const char* script;  // nullptr: SCRIPT_FILENAME unset
    const char* query;
    const char* method;
    int want;
  };
  // An entry with a query needs GET or HEAD and each of its pairs exactly once. An unrelated
  // other=1 does no harm, but a second method or api refuses the request, and getx does not count
  // as get.
  const Row rows[] = {
      {"/www/a.cgi", "", "GET", 1},
      {"/www/a.cgi", "any=1", "POST", 1},  // a script entry: any query, any method
      {"/www/a.cgi2", "", "GET", 0},
      {"/www/a.cg", "", "GET", 0},
      {"/www/x.cgi", "api=A&method=get", "GET", 1},
      {"/www/x.cgi", "api=A&method=get", "HEAD", 1},
      {"/www/x.cgi", "api=A&method=get&other=1", "GET", 1},
      {"/www/x.cgi", "api=A&method=get&method=set", "GET", 0},
      {"/www/x.cgi", "api=A&method=get&api=B", "GET", 0},
      {"/www/x.cgi", "api=A&method=getx", "GET", 0},
      {"/www/x.cgi", "api=A&method=get", "POST", 0},
      {"/www/x.cgi", "api=A", "GET", 0},
      {"/www/x.cgi", "", "GET", 0},
      {"/www/t.cgi", "", "GET", 1},
      {"/www/last.cgi", "q=1", "GET", 1},
      {nullptr, "", "GET", 0},
  };
  for (const Row& r : rows) {
    Env env = {{"REQUEST_METHOD", r.method}, {"QUERY_STRING", r.query}};
    if (r.script != nullptr) env.emplace_back("SCRIPT_FILENAME", r.script);
    auto res = vt::RunRequest(env, "", [] {
      CgiContext ctx{};
      VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
      int rc = VelkCgiCheckTokenWhiteList(&ctx);
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_EQ(r.want, res.ret) << (r.script ? r.script : "(unset)") << "?" << r.query << " "
                               << r.method;
  }
  // The script passed in the first row, so the 0 below comes from the missing list alone.
  unlink(s.Path("/usr/velk/etc.defaults/token.whitelist").c_str());
  auto res = vt::RunRequest({{"SCRIPT_FILENAME", "/www/a.cgi"}}, "", [] {
    CgiContext ctx{};
    VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
    int rc = VelkCgiCheckTokenWhiteList(&ctx);
    VelkCgiFree(&ctx);
    return rc;
  });
  EXPECT_EQ(0, res.ret) << "no white list";
}

TEST(Token, UserAgentFragments) {
  struct Row {
    const char* defaults;  // /etc.defaults/velkinfo.conf
    const char* agent;     // nullptr: unset
    int want;
  };
  // Fragments are split at commas and searched for anywhere in the agent, with letter case
  // respected. The ",," row guards against empty fragments, which would be found in every agent.
  const Row rows[] = {
      {"token_valid_user_agent=\"Mobile,VelkApp\"\n", "Foo/1 Mobile Safari", 1},
      {"token_valid_user_agent=\"Mobile,VelkApp\"\n", "VelkApp/2.0", 1},
      {"token_valid_user_agent=\"Mobile,VelkApp\"\n", "mobile", 0},
      {"token_valid_user_agent=\"Mobile,VelkApp\"\n", "Desktop", 0},
      {"token_valid_user_agent=\"Mobile,VelkApp\"\n", nullptr, 0},
      {"token_valid_user_agent=\"\"\n", "Mobile", 0},
      {"token_valid_user_agent=\",,\"\n", "Mobile", 0},
      {"other=\"1\"\n", "Mobile", 0},
  };
  for (const Row& r : rows) {
    Store s;
    s.root().Write("/etc.defaults/velkinfo.conf", r.defaults);
    Env env;
    if (r.agent != nullptr) env.emplace_back("HTTP_USER_AGENT", r.agent);
    auto res = vt::RunRequest(env, "", [] {
      CgiContext ctx{};
      VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
      int rc = VelkCgiIsUserAgentValid(&ctx);
      VelkCgiFree(&ctx);
      return rc;
    });
    EXPECT_EQ(r.want, res.ret) << r.defaults << " agent " << (r.agent ? r.agent : "(unset)");
  }
}

TEST(Token, NoRefererPatternMatches) {
  // Not even "*" or an empty pattern counts as a match.
  for (const char* p : {"", "*", "http://evil"}) EXPECT_EQ(0, VelkCgiRefererMatch(p));
  EXPECT_EQ(0, VelkCgiRefererMatch(nullptr));
}

// What VelkCgiIsTokenEnable decides, and the option it leaves.
TEST(Token, SwitchIsDecidedOncePerProcess) {
  Store s;
  // Two sessions of the same user differ only in the stored token, so the switch must follow the
  // session and not the user.
  auto with = Store::Session("tokS1", "alice");
  with["velktoken"] = "T0ken1";
  s.Add(with, 60);
  s.Add(Store::Session("noTokS1", "alice"), 60);
  struct Row {
    const char* cookie;
    const char* query;
    int want;
    const char* option;
  };
  // A session token turns the switch on and lands in option 2. Without one, enable_velk_token=yes
  // in any of the letter cases tried turns it on too; the option is then "--------" for a known
  // session and empty when there is none.
  const Row rows[] = {
      {"", "", 0, "--------"},
      {"id=tokS1", "", 1, "T0ken1"},
      {"id=noTokS1", "", 0, "--------"},
      {"id=noTokS1", "enable_velk_token=YES", 1, "--------"},
      {"", "enable_velk_token=yes", 1, ""},
      {"id=unknown1", "enable_velk_token=Yes", 1, ""},
      {"", "enable_velk_token=no", 0, "--------"},
  };
  for (const Row& r : rows) {
    Env env = {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", r.query}, {"HTTP_COOKIE", r.cookie}};
    auto res = vt::RunRequest(env, "", [] {
      CgiContext ctx{};
      VelkCgiInitEx(&ctx, 15, 0, "current.users", "/app");
      VelkCgiLoadInCookies(&ctx);
      // Has to come before the call with a context: a null context only reports the stored answer,
      // which is still 0 here.
      int before = VelkCgiIsTokenEnable(nullptr);
      int rc = VelkCgiIsTokenEnable(&ctx);
      // The last value asks again with null and must now repeat the decision, so the tokS1 row
      // prints 0|T0ken1|1.
      printf("%d|%s|%d", before, VelkCgiGetOption(&ctx, 2, "(unset)"),
             VelkCgiIsTokenEnable(nullptr));
      fflush(stdout);
      VelkCgiFree(&ctx);
      return rc;
    });
    std::string row = std::string(r.cookie) + " " + r.query;
    EXPECT_EQ(r.want, res.ret) << row;
    EXPECT_EQ("0|" + std::string(r.option) + "|" + std::to_string(r.want), res.out) << row;
  }

  // Within one process the first answer stands, and the option is not set
  // on a later context.
  auto res = vt::RunRequest({{"HTTP_COOKIE", "id=noTokS1"}}, "", [] {
    CgiContext a{};
    VelkCgiInitEx(&a, 15, 0, "current.users", "/app");
    VelkCgiLoadInCookies(&a);
    int first = VelkCgiIsTokenEnable(&a);
    // On its own this cookie gives 1 and T0ken1, as in the table above, so the second answer of 0
    // can only come from the first call.
    setenv("HTTP_COOKIE", "id=tokS1", 1);
    CgiContext b{};
    VelkCgiInitEx(&b, 15, 0, "current.users", "/app");
    VelkCgiLoadInCookies(&b);
    int second = VelkCgiIsTokenEnable(&b);
    printf("%d%d|%s", first, second, VelkCgiGetOption(&b, 2, "(unset)"));
    fflush(stdout);
    VelkCgiFree(&a);
    VelkCgiFree(&b);
    return 0;
  });
  EXPECT_EQ("00|(unset)", res.out);
}

}  // namespace
