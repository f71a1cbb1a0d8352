// Outgoing cookies, printed as "Set-Cookie:" lines by the header block
// (RFC 6265 section 4.1), and the percent-encoding of their values.
#include <locale.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cgi/cgi_internal.h"
#include "common/log.h"
#include "platform/vlibc.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kOutCookieHashSize = 128;
constexpr size_t kCookieTextSize = 256;  // the stored text holds at most 255 characters
constexpr size_t kExpirySize = 64;
constexpr const char* kExpired = "Thu, 01-Jan-1970 00:00:01 GMT";

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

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
  const char* client = VelkCgiGetCGIParam(ctx, "client_time", "0");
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

}  // namespace

extern "C" {

VELKCGI_EXPORT int VelkCgiURLEncode(const char* src, char* dst, int dstSize) {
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

VELKCGI_EXPORT int VelkCgiSetCookies(CgiContext* ctx, const char* name, const char* value,
                                     int expireMinutes, const char* path, const char* domain,
                                     int secure) {
  if (ctx == nullptr || name == nullptr || value == nullptr || *name == '\0' ||
      velk::cgi::HasLineBreak(path) || velk::cgi::HasLineBreak(domain)) {
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
    if (!IsNameChar(*p)) {
      velk::LogError("%s(%d)SetCookies: name can't contains ';=', key=%s, value=%s", kSrc, __LINE__,
                     name, value);
      return 0;
    }
  }
  if (ctx->phOutCookie == nullptr) {
    ctx->phOutCookie = VLIBCSzHashAlloc(kOutCookieHashSize);
    if (ctx->phOutCookie == nullptr) {
      velk::LogError("%s(%d)VLIBCSzHashAlloc failed, reason=%s", kSrc, __LINE__, strerror(errno));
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

  size_t length = strlen(value);
  if (length > (static_cast<size_t>(INT_MAX) - 1) / 3) {
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  const size_t encoded_size = 3 * length + 1;
  std::unique_ptr<char, FreeDeleter> encoded(static_cast<char*>(calloc(encoded_size, 1)));
  if (encoded == nullptr) {
    velk::LogError("%s(%d)Failed to malloc, reason=%s", kSrc, __LINE__, strerror(errno));
    return 0;
  }
  // An empty value is left empty by the encoder (it reports -1 for it).
  VelkCgiURLEncode(value, encoded.get(), static_cast<int>(encoded_size));

  char text[kCookieTextSize];
  const bool expires = expiry[0] != '\0';
  snprintf(text, sizeof text, "%s%s%s%s%s%s%s%s", encoded.get(), expires ? ";expires=" : "", expiry,
           path != nullptr ? ";path=" : "", path != nullptr ? path : "",
           domain != nullptr ? ";domain=" : "", domain != nullptr ? domain : "",
           secure ? ";secure" : "");
  if (VLIBCSzHashSetValue(&ctx->phOutCookie, name, text) < 0) {
    velk::LogError("%s (%d) Failed to VLIBCSzHashSetValue", kSrc, __LINE__);
    return 0;
  }
  return 1;
}

VELKCGI_EXPORT int VelkCgiDelCookies(CgiContext* ctx, const char* name, const char* path,
                                     const char* domain) {
  return VelkCgiSetCookies(ctx, name, "", -1, path, domain, 0);
}

}  // extern "C"
