// Outgoing cookies, printed as "Set-Cookie:" lines by the header block
// (RFC 6265 section 4.1), and the percent-encoding of their values.
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cgi/cgi.h"
#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace cgi {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kOutCookieHashSize = 128;
// The stored text (value and attributes) holds at most 255 characters.
constexpr size_t kCookieTextLimit = 255;
constexpr size_t kExpirySize = 64;
constexpr const char* kExpired = "Thu, 01-Jan-1970 00:00:01 GMT";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The base of the expiry: the client's clock when the request says what it
// is ("client_time", seconds since 1970), so that a browser whose clock is
// off still keeps the cookie for the minutes asked.
long long ExpiryBase(CgiContext* ctx) {
  const char* client = GetCGIParam(ctx, "client_time", "0");
  errno = 0;
  long long t = strtoll(client, nullptr, 10);
  if (t > 0 && errno != ERANGE) return t;
  return static_cast<long long>(time(nullptr));
}

// The cookie date of RFC 6265 section 5.1.1 in the form browsers have always
// accepted; the names of days and months are English whatever the locale.
bool FormatExpiry(long long when, char* out, size_t size) {
  time_t t = static_cast<time_t>(when);
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return false;
  const char* fmt = "%a, %d-%b-%Y %H:%M:%S GMT";
  size_t n;
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale != static_cast<locale_t>(0)) {
    n = strftime_l(out, size, fmt, &tm, c_locale);
    freelocale(c_locale);
  } else {
    n = strftime(out, size, fmt, &tm);
  }
  return n > 0;
}

// True when a path or domain would change the cookie line it is printed
// in: a line break ends the header, ";" starts an attribute of the
// caller's text, other control characters have no place in either.
bool IsBadAttribute(const char* text) {
  if (text == nullptr) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == ';') return true;
  }
  return false;
}

const char* SameSiteText(SameSite s) {
  switch (s) {
    case SameSite::kLax:
      return ";SameSite=Lax";
    case SameSite::kStrict:
      return ";SameSite=Strict";
    default:
      return "";
  }
}

}  // namespace

int URLEncode(const char* src, char* dst, int dstSize) {
  if (src == nullptr || *src == '\0' || dst == nullptr || dstSize == 0) return -1;
  if (dstSize < 0) {
    *dst = '\0';
    return -1;
  }
  static const char kHex[] = "0123456789ABCDEF";
  const size_t room = static_cast<size_t>(dstSize) - 1;  // the NUL always fits
  size_t used = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p != '\0'; ++p) {
    if (IsUnreserved(*p)) {
      if (used + 1 > room) break;
      dst[used++] = static_cast<char>(*p);
    } else {
      if (used + 3 > room) break;
      dst[used++] = '%';
      dst[used++] = kHex[*p >> 4];
      dst[used++] = kHex[*p & 0x0F];
    }
    if (p[1] == '\0') {
      dst[used] = '\0';
      return 0;
    }
  }
  dst[used] = '\0';
  return -1;
}

int SetCookie(CgiContext* ctx, const char* name, const char* value, int expireMinutes,
              const char* path, const char* domain, const CookieAttributes& extra) {
  if (ctx == nullptr || name == nullptr || value == nullptr || *name == '\0' ||
      IsBadAttribute(path) || IsBadAttribute(domain)) {
    LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
    if (!IsNameChar(*p)) {
      // The value may be a session identifier: it never goes to the log.
      LogError("%s(%d)SetCookies: name can't contains ';=', key=%s, value=%s", kSrc, __LINE__, name,
               "(not logged)");
      return 0;
    }
  }
  if (ctx->phOutCookie == nullptr) {
    ctx->phOutCookie = VLIBCSzHashAlloc(kOutCookieHashSize);
    if (ctx->phOutCookie == nullptr) {
      LogError("%s(%d)VLIBCSzHashAlloc failed, reason=%s", kSrc, __LINE__, strerror(errno));
      return 0;
    }
  }

  char expiry[kExpirySize] = "";
  if (expireMinutes > 0) {
    long long when = ExpiryBase(ctx);
    long long delta = static_cast<long long>(expireMinutes) * 60;
    // A client time too far out to be a date falls back to the server's clock.
    if (when > LLONG_MAX - delta || !FormatExpiry(when + delta, expiry, sizeof expiry))
      FormatExpiry(static_cast<long long>(time(nullptr)) + delta, expiry, sizeof expiry);
  } else if (expireMinutes < 0) {
    snprintf(expiry, sizeof expiry, "%s", kExpired);
  }

  // Any value longer than the whole text may be can never fit.
  const size_t length = strlen(value);
  if (length > kCookieTextLimit) {
    LogError("%s (%d) The cookie %s does not fit in %zu characters.", kSrc, __LINE__, name,
             kCookieTextLimit);
    return 0;
  }
  std::string text(3 * length + 1, '\0');
  // An empty value is left empty by the encoder (it reports -1 for it).
  URLEncode(value, &text[0], static_cast<int>(text.size()));
  text.resize(strlen(text.c_str()));
  if (expiry[0] != '\0') text.append(";expires=").append(expiry);
  if (path != nullptr) text.append(";path=").append(path);
  if (domain != nullptr) text.append(";domain=").append(domain);
  if (extra.secure) text.append(";secure");
  if (extra.http_only) text.append(";HttpOnly");
  text.append(SameSiteText(extra.same_site));
  // A cut would drop attributes (the path, the secure flag) from a cookie
  // reported as set.
  if (text.size() > kCookieTextLimit) {
    LogError("%s (%d) The cookie %s does not fit in %zu characters.", kSrc, __LINE__, name,
             kCookieTextLimit);
    return 0;
  }
  if (VLIBCSzHashSetValue(&ctx->phOutCookie, name, text.c_str()) < 0) {
    LogError("%s (%d) Failed to VLIBCSzHashSetValue", kSrc, __LINE__);
    return 0;
  }
  return 1;
}

}  // namespace cgi
}  // namespace velk

namespace velk::cgi {

int DelCookies(CgiContext* ctx, const char* name, const char* path, const char* domain) {
  return SetCookie(ctx, name, "", -1, path, domain, CookieAttributes());
}

}  // namespace velk::cgi

extern "C" {

int VelkCgiURLEncode(const char* src, char* dst, int dstSize) {
  return velk::Edge(-1, __func__, [&] { return velk::cgi::URLEncode(src, dst, dstSize); });
}

int VelkCgiSetCookies(CgiContext* ctx, const char* name, const char* value, int expireMinutes,
                      const char* path, const char* domain, int secure) {
  return velk::Edge(0, __func__, [&] {
    velk::cgi::CookieAttributes plain;
    plain.secure = secure != 0;
    return velk::cgi::SetCookie(ctx, name, value, expireMinutes, path, domain, plain);
  });
}

int VelkCgiDelCookies(CgiContext* ctx, const char* name, const char* path, const char* domain) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::DelCookies(ctx, name, path, domain); });
}

}  // extern "C"
