// Incoming cookies: the Cookie header as the web server passes it in
// HTTP_COOKIE (RFC 6265 section 5.4: "name=value" pairs joined by "; ").
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "decode/decode.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kInCookieHashSize = 256;
// The session cookie: see LoadInCookies.
constexpr const char* kSessionCookie = "id";

}  // namespace

namespace velk {
namespace cgi {

int LoadInCookies(CgiContext* ctx) {
  if (ctx == nullptr) {
    velk::LogError("%s:%d Bad parameter", kSrc, __LINE__);
    return 0;
  }
  const char* header = getenv("HTTP_COOKIE");
  if (header == nullptr || *header == '\0') return 0;
  MallocPtr<char> copy(strdup(header));
  if (copy == nullptr) {
    // The cookie text itself may hold a session identifier: name the variable only.
    velk::LogError("%s:%d Failed to strdup %s, reason=%s. ", kSrc, __LINE__, "HTTP_COOKIE",
                   strerror(errno));
    return 0;
  }
  if (ctx->phInCookie == nullptr) {
    ctx->phInCookie = VLIBCSzHashAlloc(kInCookieHashSize);
    if (ctx->phInCookie == nullptr) {
      velk::LogError("%s:%d VLIBCSzHashAlloc failed, reason=%s", kSrc, __LINE__, strerror(errno));
      return 0;
    }
  }
  // The first pair ends only at ";", so blanks inside it stay; after it,
  // pairs are separated by runs of ";" and blanks.
  char* save = nullptr;
  char* pair = strtok_r(copy.get(), ";", &save);
  if (pair == nullptr) {
    velk::LogError("%s:%d strtok_r failed, reason=%s", kSrc, __LINE__, strerror(errno));
    return 0;
  }
  const bool plus_is_blank =
      decode::RequestMethodKind() == decode::kMethodPost;  // once, not per value
  // A later cookie of a name replaces an earlier one, except for the
  // session cookie: a browser sends the cookie of the longer path first
  // and, for equal paths, the older one first, so a second "id" planted
  // from a sibling host (a domain= of the parent) would come last and win.
  // Two different session cookies make the request one without a session.
  std::string session;
  bool has_session = false;
  bool session_conflict = false;
  for (; pair != nullptr; pair = strtok_r(nullptr, "; ", &save)) {
    char* equals = strchr(pair, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    char* value = equals + 1;
    if (decode::DecodeParam(value, plus_is_blank) != 0) continue;
    if (strcmp(pair, kSessionCookie) == 0) {
      if (has_session && session != value) session_conflict = true;
      has_session = true;
      session = value;
      continue;
    }
    if (VLIBCSzHashSetValue(&ctx->phInCookie, pair, value) < 0) {
      velk::LogError("%s:%d failed to set value at token %s", kSrc, __LINE__, pair);
      return 0;
    }
  }
  if (session_conflict) {
    velk::LogError("%s:%d two different session cookies: the request has no session", kSrc,
                   __LINE__);
    // One loaded by an earlier call cannot stay either.
    if (VLIBCSzHashGetValue(ctx->phInCookie, kSessionCookie) != nullptr)
      VLIBCSzHashSetValue(&ctx->phInCookie, kSessionCookie, "");
  } else if (has_session &&
             VLIBCSzHashSetValue(&ctx->phInCookie, kSessionCookie, session.c_str()) < 0) {
    velk::LogError("%s:%d failed to set value at token %s", kSrc, __LINE__, kSessionCookie);
    return 0;
  }
  return 1;
}

const char* GetInCookies(CgiContext* ctx, const char* name, const char* defaultValue) {
  if (ctx == nullptr || name == nullptr || ctx->phInCookie == nullptr) return defaultValue;
  const char* value = VLIBCSzHashGetValue(ctx->phInCookie, name);
  return value != nullptr ? value : defaultValue;
}

std::optional<std::string> InCookie(CgiContext* ctx, const char* name) {
  const char* value = GetInCookies(ctx, name, nullptr);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiLoadInCookies(CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::LoadInCookies(ctx); });
}

const char* VelkCgiGetInCookies(CgiContext* ctx, const char* name, const char* defaultValue) {
  return velk::Edge(defaultValue, __func__,
                    [&] { return velk::cgi::GetInCookies(ctx, name, defaultValue); });
}

}  // extern "C"
