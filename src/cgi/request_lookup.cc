// The combined lookup of a name over request parameters, incoming cookies
// and the query string.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"
#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "decode/decode.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kInCookieHashSize = 256;

// The query's value of name, kept in phInCookie so that it lives as long as
// the context; defaultValue when the query does not name it. It is kept
// under "=" and the name, a key no Cookie header can give (a cookie's name
// ends at its first "="): a query's "id=..." must never become the incoming
// cookie "id", the session the authorization check looks up.
const char* FromQuery(CgiContext* ctx, const char* name, const char* defaultValue) {
  char* line = velk::cgi::GetGETParamLine();
  if (line == nullptr || *line == '\0') {
    free(line);
    return defaultValue;
  }
  if (ctx->phInCookie == nullptr) {
    ctx->phInCookie = VLIBCSzHashAlloc(kInCookieHashSize);
    if (ctx->phInCookie == nullptr) {
      velk::LogError("%s(%d)VLIBCSzHashAlloc failed, reason=%s", kSrc, __LINE__, strerror(errno));
      free(line);
      return defaultValue;
    }
  }
  const char* found = defaultValue;
  velk::cgi::ForEachPair(line, [&](const char* key, const char* value) {
    if (strcmp(key, name) != 0) return true;
    const std::string slot = std::string("=") + name;
    if (VLIBCSzHashSetValue(&ctx->phInCookie, slot.c_str(), value) >= 0) {
      const char* stored = VLIBCSzHashGetValue(ctx->phInCookie, slot.c_str());
      if (stored != nullptr) found = stored;
    }
    return false;
  });
  free(line);
  return found;
}

}  // namespace

namespace velk {
namespace cgi {

const char* GetRequestParam(CgiContext* ctx, const char* name, const char* defaultValue) {
  if (ctx == nullptr || name == nullptr) return defaultValue;
  // For GET the parameters are the query: with a default given, this step
  // always answers, so cookies are consulted only when the default is NULL.
  if (decode::RequestMethodKind() == decode::kMethodGet) {
    const char* value = GetCGIParam(ctx, name, defaultValue);
    if (value != nullptr) return value;
  }
  if (const char* cookie = GetInCookies(ctx, name, nullptr)) return cookie;
  // For POST this finds the parameters of the URL; the body is never read here.
  return FromQuery(ctx, name, defaultValue);
}

}  // namespace cgi
}  // namespace velk

extern "C" {

const char* VelkCgiGetRequestParam(CgiContext* ctx, const char* name, const char* defaultValue) {
  return velk::Edge(defaultValue, __func__,
                    [&] { return velk::cgi::GetRequestParam(ctx, name, defaultValue); });
}

}  // extern "C"
