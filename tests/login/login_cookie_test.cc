// The session cookie's attributes: HttpOnly and SameSite from the login
// settings, Secure only when the request came over HTTPS.
#include <gtest/gtest.h>

#include <string>

#include "login_fixture.h"

namespace {

using loginfx::Header;

// The length test must come first: both sizes are unsigned, so with a tail longer than s the
// subtraction would wrap and compare() would throw std::out_of_range.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One request and the cookie it must give. The attributes text is everything that follows the
// identifier and is compared as a whole, so the order of the parts counts too.
struct CookieRow {
  const char* why;
  const char* remote;    // REMOTE_ADDR
  const char* https;     // HTTPS, nullptr: unset
  const char* proto;     // HTTP_X_FORWARDED_PROTO, nullptr: unset
  const char* settings;  // "/usr/velk/etc/login.conf", nullptr: none
  const char* attributes;
};

TEST(SessionCookie, CarriesHttpOnlySameSiteAndSecureOnlyOverHttps) {
  const CookieRow rows[] = {
      {"defaults over HTTP", loginfx::kClient, nullptr, nullptr, nullptr,
       ";path=/;HttpOnly;SameSite=Lax"},
      {"HTTPS=on", loginfx::kClient, "on", nullptr, nullptr,
       ";path=/;secure;HttpOnly;SameSite=Lax"},
      {"HTTPS=ON", loginfx::kClient, "ON", nullptr, nullptr,
       ";path=/;secure;HttpOnly;SameSite=Lax"},
      {"HTTPS=off", loginfx::kClient, "off", nullptr, nullptr, ";path=/;HttpOnly;SameSite=Lax"},
      // A client's own X-Forwarded-Proto says nothing about its connection.
      {"forwarded proto from a client", loginfx::kClient, nullptr, "https", nullptr,
       ";path=/;HttpOnly;SameSite=Lax"},
      {"forwarded proto from a trusted proxy", "127.0.0.1", nullptr, "https", nullptr,
       ";path=/;secure;HttpOnly;SameSite=Lax"},
      {"forwarded http from a trusted proxy", "127.0.0.1", nullptr, "http", nullptr,
       ";path=/;HttpOnly;SameSite=Lax"},
      {"proxy not trusted by the settings", "127.0.0.1", nullptr, "https", "trusted_proxies=\"\"\n",
       ";path=/;HttpOnly;SameSite=Lax"},
      {"strict", loginfx::kClient, nullptr, nullptr, "session_cookie_samesite=\"strict\"\n",
       ";path=/;HttpOnly;SameSite=Strict"},
      {"samesite off", loginfx::kClient, nullptr, nullptr, "session_cookie_samesite=\"off\"\n",
       ";path=/;HttpOnly"},
      {"httponly off", loginfx::kClient, "on", nullptr, "session_cookie_httponly=\"no\"\n",
       ";path=/;secure;SameSite=Lax"},
      {"unknown samesite", loginfx::kClient, nullptr, nullptr, "session_cookie_samesite=\"none\"\n",
       ";path=/;HttpOnly;SameSite=Lax"},
  };
  for (const CookieRow& row : rows) {
    // Each row gets a fresh root, so a login.conf written for one row can't change the cookie of a
    // later one.
    loginfx::World w;
    if (row.settings != nullptr) w.root().Write("/usr/velk/etc/login.conf", row.settings);
    loginfx::Env env = loginfx::Request(row.remote);
    // A null entry leaves the variable out of the child's environment altogether; a std::string
    // must not be built from a null pointer.
    if (row.https != nullptr) env.emplace_back("HTTPS", row.https);
    if (row.proto != nullptr) env.emplace_back("HTTP_X_FORWARDED_PROTO", row.proto);
    vt::ChildResult r = loginfx::RunLogin(env, [](CgiContext* ctx) {
      LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL);
      char sid[128] = "";
      int ret = VelkCgiLogin(ctx, sid, sizeof sid, &info);
      // RunLogin prints the header block after this function returns, so one output carries both
      // the identifier and the cookie that must contain it.
      printf("SID=%s\n", sid);
      return ret;
    });
    ASSERT_EQ(r.ret, 1) << row.why << "\n" << r.LogText();
    size_t at = r.out.find("SID=");
    ASSERT_NE(at, std::string::npos) << row.why;
    // The identifier runs from behind "SID=" to the end of its line: with at = 0 and the newline
    // at 40, 40 - 0 - 4 gives 36 characters.
    std::string id = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
    // Equality rather than a search makes an unexpected part, such as an expiry on this remember 0
    // login, fail the row just as a missing one does.
    EXPECT_EQ(Header(r.out, "Set-Cookie"), "id=" + id + row.attributes) << row.why;
  }
}

TEST(SessionCookie, RememberedAndNoAuthSessionsCarryTheAttributesToo) {
  loginfx::World w;
  vt::ChildResult r = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    LoginInfo info = loginfx::Info("alice", "pw-alice", VELKCGI_LOGIN_LOCAL, 1);
    char sid[128];
    return VelkCgiLogin(ctx, sid, sizeof sid, &info);
  });
  ASSERT_EQ(r.ret, 1) << r.LogText();
  std::string cookie = Header(r.out, "Set-Cookie");
  EXPECT_NE(cookie.find(";expires="), std::string::npos) << cookie;
  // The expiry date differs from run to run, so only the fixed tail is compared. This also pins
  // the order: expires stands before path.
  EXPECT_TRUE(EndsWith(cookie, ";path=/;HttpOnly;SameSite=Lax")) << cookie;

  vt::ChildResult n = loginfx::RunLogin(loginfx::Request(), [](CgiContext* ctx) {
    // World registers no such PAM user and there is no password, so this session can only come
    // from the path that skips authentication.
    LoginInfo info = loginfx::Info("nobody-in-pam", nullptr, 0, 1);
    char sid[128];
    return VelkCgiLoginNoAuth(ctx, sid, sizeof sid, &info);
  });
  ASSERT_EQ(n.ret, 1) << n.LogText();
  cookie = Header(n.out, "Set-Cookie");
  EXPECT_TRUE(EndsWith(cookie, ";path=/;HttpOnly;SameSite=Lax")) << cookie;
}

}  // namespace
