// Internals of the request functions that other parts of the library share.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace cgi {

// True when text holds a CR or LF: written into a response header, it would
// end that line and start one of whatever text follows (a NULL text holds
// none).
inline bool HasLineBreak(const char* text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// Splits a parameter line "a=1&b=2" in place: each "=" and "&" becomes a
// NUL, each value is decoded as decode::DecodeParam does, in the same pass
// that finds its end and with the request method read once per line (a
// failed decoding leaves the value as that decoding left it), and
// visit(name, value) is called per pair; it returns false to stop. Names are
// not decoded. A field without "=" joins the next name ("x&a=1" gives the
// name "x&a"); a last field without "=" is dropped.
void ForEachPair(char* line, const std::function<bool(const char* name, const char* value)>& visit);

// ForEachPair over a line that arrives in pieces: splits the pairs of
// [from, end) (*end is a NUL; no NUL before it) that are complete, those
// whose value ends at an "&" already there, or all of them when final (the
// line ends at end). Returns where the first pair still to come begins
// (end once everything was taken, or where visit stopped); the bytes from
// there on are as they were, to be handed in again with the rest.
char* TakePairs(char* from, char* end, bool final, bool plus_is_blank,
                const std::function<bool(const char* name, const char* value)>& visit);

// A setting of the login settings file, "" when it is not set.
std::string LoginSetting(const char* key);

// The pairs of the login settings file read in one pass (VLIBCFileGetPair;
// nullptr when it cannot be read), shared by the readers of the process.
// The file is read again when it is no longer the one read (device, inode,
// size, modification or change time differ); pairs read less than two
// seconds after the file last changed are not kept, since a change in the
// same tick of the file system's clock would leave its times as they were.
std::shared_ptr<VLIBC_SZHASH> LoginPairs();

// A positive decimal setting, or fallback when it is unset or no positive
// number.
long long LoginSettingNumber(const char* key, long long fallback);

// LoginSettingNumber for several keys of one file read: keys[i] (fallback
// fallbacks[i]) into numbers[i], for count keys.
void LoginSettingNumbers(const char* const* keys, const long long* fallbacks, long long* numbers,
                         int count);

// SameSite of a cookie (RFC 6265bis section 4.1.2.7); kOff prints none.
enum class SameSite { kOff, kLax, kStrict };

// Attributes of an outgoing cookie beyond its expiry, path and domain.
struct CookieAttributes {
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kOff;
};

// Percent-encodes src into dst (VelkCgiURLEncode).
int URLEncode(const char* src, char* dst, int dstSize);

// Builds and stores one outgoing cookie: the value, ";expires=", ";path=",
// ";domain=", then ";secure", ";HttpOnly" and ";SameSite=" as extra asks.
// 0 (logged, nothing stored) for a refused argument or when the whole text
// would not fit in 255 characters; 1 when stored.
int SetCookie(CgiContext* ctx, const char* name, const char* value, int expireMinutes,
              const char* path, const char* domain, const CookieAttributes& extra);

// True when the request came over HTTPS: HTTPS is "on" (any case), or the
// connection comes from a trusted proxy (peer_is_trusted_proxy) that sent
// X-Forwarded-Proto "https" (any case). From any other peer that header is
// the client's own claim and counts for nothing.
bool RequestIsHttps(bool peer_is_trusted_proxy);

// The attributes of the session cookie: secure when RequestIsHttps, and
// HttpOnly and SameSite as the login settings say (defaults: HttpOnly,
// SameSite=Lax).
CookieAttributes SessionCookieAttributes(bool peer_is_trusted_proxy);

}  // namespace cgi
}  // namespace velk
