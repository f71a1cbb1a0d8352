// The browser family, from the user-agent text (RFC 3875 section 4.1.18
// passes the User-Agent header as HTTP_USER_AGENT).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/edge.h"
#include "common/log.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "velkcgi";

// The result lives here until the next call (the process serves one request).
char g_browser_type[32];

bool Has(const char* agent, const char* part) { return strstr(agent, part) != nullptr; }

}  // namespace

namespace velk {
namespace cgi {

const char* GetBrowserType() {
  const char* agent = getenv("HTTP_USER_AGENT");
  if (agent == nullptr) {
    velk::LogError("%s (%d) No match string in env", kSrc, __LINE__);
    return nullptr;
  }
  memset(g_browser_type, 0, sizeof g_browser_type);
  const char* type = nullptr;
  // Internet Explorer's agent text also names the system; other browsers
  // carry "Safari" or "Firefox". Safari is tested first: browsers built on
  // WebKit name Safari even when they name Firefox too.
  if (Has(agent, "MSIE") && Has(agent, "Windows"))
    type = "WinIE";
  else if (Has(agent, "MSIE") && Has(agent, "Mac"))
    type = "MacIE";
  else if (Has(agent, "Safari"))
    type = "Safari";
  else if (Has(agent, "Firefox"))
    type = "Firefox";
  if (type == nullptr) {
    velk::LogError("%s (%d) Unkown Browser Type : %s", kSrc, __LINE__, agent);
    return nullptr;
  }
  snprintf(g_browser_type, sizeof g_browser_type, "%s", type);
  return g_browser_type;
}

}  // namespace cgi
}  // namespace velk

extern "C" {

const char* VelkCgiGetBrowserType(void) {
  return velk::Edge<const char*>(nullptr, __func__, [] { return velk::cgi::GetBrowserType(); });
}

}  // extern "C"
