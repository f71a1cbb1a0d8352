// Sending the browser elsewhere: a "Location:" response (RFC 3875 section
// 6.2.3), a page that replaces the top window's location (so that it also
// leaves frames), and the login page.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi_internal.h"
#include "common/log.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr size_t kLoginQuerySize = 64;

bool EqualsIgnoringCase(const char* variable, const char* text) {
  const char* value = getenv(variable);
  return value != nullptr && strcasecmp(value, text) == 0;
}

// text as the inside of a JavaScript string literal in an HTML script
// element: quotes and backslashes cannot end the string, "<", ">" and "&"
// cannot end the script element or start markup, and no line break or other
// control character reaches the script. The browser reads the same text.
void AppendScriptString(std::string& out, const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    unsigned char c = *p;
    // U+2028 and U+2029 (UTF-8 E2 80 A8/A9) end a line in older JavaScript.
    if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '&') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

extern "C" {

VELKCGI_EXPORT int VelkCgiRedirect(CgiContext* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return 0;
  if (velk::cgi::HasLineBreak(path)) {
    // A line break would end the Location line and start one of the client's.
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  const char* scheme = "http";
  if (EqualsIgnoringCase("HTTPS", "ON") || EqualsIgnoringCase("HTTP_X_FORWARDED_PROTO", "https"))
    scheme = "https";
  const char* host = getenv("HTTP_HOST");
  if (velk::cgi::HasLineBreak(host)) {
    // The same for a Host header that a server passed on unchecked.
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  if (*path == '/') ++path;  // only one slash: "//x" keeps the second
  printf("Location: %s://%s/%s\n\n", scheme, host != nullptr ? host : "", path);
  return 1;
}

VELKCGI_EXPORT int VelkCgiRedirectOutFrame(CgiContext* ctx, const char* url, const char* query) {
  if (ctx == nullptr) return 0;
  if (url == nullptr) {
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  std::string target;
  AppendScriptString(target, url);
  if (query != nullptr && *query != '\0') {
    target += '?';
    AppendScriptString(target, query);
  }
  VelkCgiSetHTTPHeader(ctx, "Content-type", "text/html; charset=\"UTF-8\"");
  VelkCgiPrintHTTPHeader(ctx);
  fputs("<html>\n", stdout);
  fputs(
      "<body onload=\"OnLoad();\">\n \t\t\t\t<script type=\"text/javascript\" "
      "language=\"javascript\"> \n \t\t \t\t\tfunction OnLoad(){ \n",
      stdout);
  printf("\t\t\ttop.window.location.replace(\"%s\") \n", target.c_str());
  fputs("\t\t} \n \t\t\t\t</script> \n \t\t   </body>\n", stdout);
  fputs("</html>\n", stdout);
  return 1;
}

VELKCGI_EXPORT int VelkCgiRedirectLogin(CgiContext* ctx, int reason, int serviceType) {
  char query[kLoginQuerySize];
  if (reason == -1)
    snprintf(query, sizeof query, "error=%s&service_type=%d", "error_timeout", serviceType);
  else if (reason == -3)
    snprintf(query, sizeof query, "error=%s&service_type=%d", "error_interrupt", serviceType);
  else
    snprintf(query, sizeof query, "service_type=%d", serviceType);
  return VelkCgiRedirectOutFrame(ctx, "/index.cgi", query);
}

}  // extern "C"
