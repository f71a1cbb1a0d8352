// Sending the browser elsewhere: a "Location:" response (RFC 3875 section
// 6.2.3), a page that replaces the top window's location (so that it also
// leaves frames), and the login page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cgi/addr_internal.h"
#include "cgi/cgi.h"
#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "velkcgi.h"

namespace velk {
namespace cgi {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr size_t kLoginQuerySize = 64;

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

// True for host[:port] of RFC 3986 section 3.2.2: a reg-name (unreserved
// characters, "%XX" escapes and sub-delims; dotted IPv4 addresses are of
// this form) or an IPv6 literal in brackets, then an optional port of one
// to five digits. "good@evil", "a/b" or "a\b" is no host.
bool IsHostAndPort(const char* text) {
  std::string_view s(text);
  std::string_view host = s;
  std::string_view port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(s.substr(1, close - 1));
    unsigned char bin[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET6, literal.c_str(), bin) != 1) return false;
    host = s.substr(0, close + 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(host[i]);
      if (isalnum(c) || strchr("-._~!$&'()*+,;=", c) != nullptr) continue;
      if (c == '%' && i + 2 < host.size() && isxdigit(static_cast<unsigned char>(host[i + 1])) &&
          isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// True for an address the top window may be sent to: a relative reference
// or an absolute "http:" or "https:" one (RFC 3986 section 4.1). Control
// characters and a leading blank are refused outright: browsers drop them
// before they read the scheme, so "java\tscript:" would still run script.
bool IsAllowedTarget(const char* url) {
  if (*url == ' ') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7F) return false;
  }
  size_t end = strcspn(url, ":/?#");
  if (url[end] != ':') return true;  // no scheme: relative
  // A scheme is a letter followed by letters, digits, "+", "-" and ".";
  // anything else before the ":" makes it a relative path.
  if (!isalpha(static_cast<unsigned char>(url[0]))) return true;
  for (size_t i = 1; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!isalnum(c) && c != '+' && c != '-' && c != '.') return true;
  }
  std::string_view scheme(url, end);
  return (scheme.size() == 4 && strncasecmp(url, "http", 4) == 0) ||
         (scheme.size() == 5 && strncasecmp(url, "https", 5) == 0);
}

}  // namespace

int Redirect(CgiContext* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return 0;
  if (HasLineBreak(path)) {
    // A line break would end the Location line and start one of the client's.
    LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  // A client's own X-Forwarded-Proto says nothing about its connection:
  // only a trusted proxy's counts, as for the session cookie's Secure.
  const char* scheme = RequestIsHttps(IsTrustedProxy(getenv("REMOTE_ADDR"))) ? "https" : "http";
  const char* host = getenv("HTTP_HOST");
  if (HasLineBreak(host)) {
    // The same for a Host header that a server passed on unchecked.
    LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  if (host != nullptr && *host != '\0' && !IsHostAndPort(host)) {
    // "good@evil" would send the browser to evil: no host rather than that.
    LogError("%s (%d) HTTP_HOST is no host[:port]; the Location names no host.", kSrc, __LINE__);
    host = nullptr;
  }
  if (host == nullptr || *host == '\0') {
    // No host to name: a path on this server. "http:///x" would make the
    // browser read x as the host, and so would "//x" or "/\\x" here.
    while (*path == '/' || *path == '\\') ++path;
    printf("Location: /%s\n\n", path);
    return 1;
  }
  if (*path == '/') ++path;  // only one slash: "//x" keeps the second
  printf("Location: %s://%s/%s\n\n", scheme, host, path);
  return 1;
}

int RedirectOutFrame(CgiContext* ctx, const char* url, const char* query) {
  if (ctx == nullptr) return 0;
  if (url == nullptr || !IsAllowedTarget(url)) {
    LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  std::string target;
  AppendScriptString(target, url);
  if (query != nullptr && *query != '\0') {
    target += '?';
    AppendScriptString(target, query);
  }
  SetHTTPHeader(ctx, "Content-type", "text/html; charset=\"UTF-8\"");
  PrintHTTPHeader(ctx);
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

int RedirectLogin(CgiContext* ctx, int reason, int serviceType) {
  char query[kLoginQuerySize];
  if (reason == -1)
    snprintf(query, sizeof query, "error=%s&service_type=%d", "error_timeout", serviceType);
  else if (reason == -3)
    snprintf(query, sizeof query, "error=%s&service_type=%d", "error_interrupt", serviceType);
  else
    snprintf(query, sizeof query, "service_type=%d", serviceType);
  return RedirectOutFrame(ctx, "/index.cgi", query);
}

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiRedirect(CgiContext* ctx, const char* path) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::Redirect(ctx, path); });
}

int VelkCgiRedirectOutFrame(CgiContext* ctx, const char* url, const char* query) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::RedirectOutFrame(ctx, url, query); });
}

int VelkCgiRedirectLogin(CgiContext* ctx, int reason, int serviceType) {
  return velk::Edge(0, __func__,
                    [&] { return velk::cgi::RedirectLogin(ctx, reason, serviceType); });
}

}  // extern "C"
