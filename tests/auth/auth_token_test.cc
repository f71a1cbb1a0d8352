// The request-token rule of the authorization check.
#include <gtest/gtest.h>

#include <string>

#include "auth/auth_fixture.h"

namespace {

using authfx::Call;
using authfx::Env;
using authfx::Store;

// Each row is one request against a stored session, run through authfx::Authorize with its own
// token, environment and flags. The result is 1 when the token rule lets the request pass and -7
// when it does not. A request passes if the session holds the placeholder "--------", if the token
// sent matches, or if the user agent, script or query is listed. The row also says whether the
// refusal is logged.
TEST(AuthToken, Rule) {
  struct Row {
    const char* what;
    const char* session_token;
    Env env;
    int flags;
    int want;
    bool logged;
  };
  const Row rows[] = {
      {"no token needed", "--------", {}, 2, 1, false},
      {"placeholder sent anyway", "--------", {{"HTTP_X_VELK_TOKEN", "x"}}, 2, 1, false},
      {"missing", "Tk5abc", {}, 2, -7, true},
      {"missing, quiet", "Tk5abc", {}, 2 | 16, -7, false},
      {"missing, admin", "Tk5abc", {}, 3, -7, true},
      {"wrong", "Tk5abc", {{"HTTP_X_VELK_TOKEN", "Tk5abd"}}, 2, -7, true},
      {"header", "Tk5abc", {{"HTTP_X_VELK_TOKEN", "Tk5abc"}}, 2, 1, false},
      {"parameter", "Tk5abc", {{"QUERY_STRING", "VelkToken=Tk5abc"}}, 2, 1, false},
      {"referer", "Tk5abc", {{"HTTP_REFERER", "http://nas/x.cgi?VelkToken=Tk5abc"}}, 2, 1, false},
      {"header and parameter disagree",
       "Tk5abc",
       {{"HTTP_X_VELK_TOKEN", "Tk5abc"}, {"QUERY_STRING", "VelkToken=other"}},
       2,
       -7,
       true},
      {"listed user agent", "Tk5abc", {{"HTTP_USER_AGENT", "Foo VelkMobile/3"}}, 2, 1, false},
      {"white-listed script", "Tk5abc", {{"SCRIPT_FILENAME", "/www/open.cgi"}}, 2, 1, false},
      {"white-listed query",
       "Tk5abc",
       {{"SCRIPT_FILENAME", "/www/api.cgi"}, {"QUERY_STRING", "method=list"}},
       2,
       1,
       false},
      {"white-listed query repeated",
       "Tk5abc",
       {{"SCRIPT_FILENAME", "/www/api.cgi"}, {"QUERY_STRING", "method=list&method=set"}},
       2,
       -7,
       true},
  };
  for (const Row& r : rows) {
    // A new store for each row keeps sessions and settings from carrying over.
    Store s;
    s.root().Write("/etc.defaults/velkinfo.conf", "token_valid_user_agent=\"VelkMobile\"\n");
    // The second entry covers only its own query: method=list passes, while method=list&method=set
    // needs a token and gets -7.
    s.root().Write("/usr/velk/etc.defaults/token.whitelist",
                   "/www/open.cgi\n/www/api.cgi?method=list\n");
    auto keys = Store::Session("sessT1", "admin");
    keys["velktoken"] = r.session_token;
    s.Add(keys, 60);
    Call c;
    c.sid = "sessT1";
    c.flags = r.flags;
    c.env = r.env;
    auto res = authfx::Authorize(c);
    ASSERT_TRUE(res.returned) << r.what << res.err;
    EXPECT_EQ(r.want, res.ret) << r.what << res.LogText();
    // Compared in both directions, so a pass that logs the message fails as well; flag 16 keeps
    // the -7 but drops the message.
    EXPECT_EQ(r.logged, res.Logged("Token Authentication Fail.")) << r.what << res.LogText();
    // the session itself was accepted and stays alive
    EXPECT_TRUE(s.root().Exists(std::string(authfx::kAccessDir) + "/sessT1")) << r.what;
    for (const std::string& line : res.log)
      EXPECT_EQ(std::string::npos, line.find("Tk5abc")) << "a token was logged: " << line;
  }
}

}  // namespace
