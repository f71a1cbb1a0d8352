// The attributes of the session cookie: Secure over HTTPS, HttpOnly and
// SameSite from the login settings.
//
// Settings ("/usr/velk/etc/login.conf", key="value" lines):
//   session_cookie_httponly  "yes" (default) or "no"
//   session_cookie_samesite  "lax" (default), "strict" or "off" (no attribute)
#include <strings.h>

#include <cstdlib>
#include <string>

#include "cgi/cgi_internal.h"

namespace velk {
namespace cgi {
namespace {

bool EqualsNoCase(const char* text, const char* want) {
  return text != nullptr && strcasecmp(text, want) == 0;
}

}  // namespace

bool RequestIsHttps(bool peer_is_trusted_proxy) {
  if (EqualsNoCase(getenv("HTTPS"), "on")) return true;
  return peer_is_trusted_proxy && EqualsNoCase(getenv("HTTP_X_FORWARDED_PROTO"), "https");
}

CookieAttributes SessionCookieAttributes(bool peer_is_trusted_proxy) {
  CookieAttributes a;
  a.secure = RequestIsHttps(peer_is_trusted_proxy);
  a.http_only = !EqualsNoCase(LoginSetting("session_cookie_httponly").c_str(), "no");
  std::string same_site = LoginSetting("session_cookie_samesite");
  if (EqualsNoCase(same_site.c_str(), "strict"))
    a.same_site = SameSite::kStrict;
  else if (EqualsNoCase(same_site.c_str(), "off"))
    a.same_site = SameSite::kOff;
  else
    a.same_site = SameSite::kLax;
  return a;
}

}  // namespace cgi
}  // namespace velk
