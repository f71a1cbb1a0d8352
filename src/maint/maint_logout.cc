// Logout and the lookups of the session store: does the request have a
// session, does some session have a key value.
//
// A session is named by its identifier, which comes from the client's cookie
// "id". Only the record whose "id" equals it exactly is ever acted on: a text
// search would let a cookie holding, say, a user's name end that user's
// session. An identifier this library cannot have made never reaches a path.
#include <json-c/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/cgi.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "maint/maint_internal.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "login";
constexpr const char* kSidCookie = "id";

using velk::JsonPtr;

}  // namespace

int velk::maint::RemoveSession(CgiContext* ctx, const char* sid, char* user) {
  const velk::session::Store store(ctx);
  velk::session::StoreLock lock;
  if (store.Exclude(&lock) != 0) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return 0;
  }
  std::optional<std::string> name =
      velk::session::RecordValue(store, sid, velk::session::Key::kName);
  if (!name) {
    user[0] = '\0';
    velk::LogError("%s:%d %s (%d) VelkCgiJsonRecordGetBySID failed.", kSrc, __LINE__,
                   "VelkCgiLoginRemoveUser", __LINE__);
    return 0;
  }
  // A record's name is shorter than 256 bytes and holds no NUL (RecordSid).
  setenv("USERNAME", name->c_str(), 1);
  snprintf(user, 1024, "%s", name->c_str());
  // The lookup above found sid, so it is a valid identifier.
  bool deleted = store.EndSession(sid) >= 0;
  if (!deleted) {
    velk::LogError("%s (%d) VLIBCFileSetLine Failed.", kSrc, __LINE__);
  }
  return deleted ? 1 : 0;
}

namespace velk::maint {

int LogoutEx(CgiContext* ctx, const char* sid, char* user) {
  if (ctx == nullptr || sid == nullptr || user == nullptr) {
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  if (!velk::session::RecordValue(velk::session::Store(ctx), sid, velk::session::Key::kId)) {
    return 1;  // no such session: nothing left to end
  }
  if (velk::maint::RemoveSession(ctx, sid, user) != 1) {
    velk::LogError("%s (%d) VelkCgiLoginRemoveUser failed.", kSrc, __LINE__);
    return 0;
  }
  return 1;
}

int Logout(CgiContext* ctx, char* user) {
  std::optional<std::string> sid = ctx != nullptr ? cgi::InCookie(ctx, kSidCookie) : std::nullopt;
  if (!sid) return 0;
  int result = LogoutEx(ctx, sid->c_str(), user);
  cgi::DelCookies(ctx, kSidCookie, "/", nullptr);
  return result;
}

int HasRecord(CgiContext* ctx, char* buf, int size) {
  if (ctx == nullptr || buf == nullptr || size < 1) {
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  std::optional<std::string> sid = cgi::InCookie(ctx, kSidCookie);
  if (!sid) return 0;
  // Only a read: the shared lock, beside the checks of other requests.
  velk::session::StoreLock lock;
  if (velk::session::Store(ctx).Share(&lock) != 0) {
    velk::LogError("%s (%d) VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return 0;
  }
  std::optional<std::string> name =
      velk::session::RecordValue(velk::session::Store(ctx), *sid, velk::session::Key::kName);
  if (!name) {
    velk::LogError("%s %d VelkCgiJsonRecordGetBySID Failed.", kSrc, __LINE__);
    return 0;
  }
  snprintf(buf, static_cast<size_t>(size), "%s", name->c_str());
  return 1;
}

int SessionExistByIndex(CgiContext* ctx, unsigned int index, const char* value) {
  if (ctx == nullptr || index > VELKCGI_SESS_KEY_MAX || value == nullptr) {
    velk::LogError("%s:%d Bad parameters", kSrc, __LINE__);
    return 0;
  }
  velk::UniqueFile in = velk::session::Store(ctx).Stream();
  if (!in) {
    velk::LogError("%s:%d open session file[%s] Failed.%m", kSrc, __LINE__, ctx->szSessFile);
    return 0;
  }
  std::string line;
  bool overlong = false;
  int result = 0;
  while (result == 0 && velk::ReadStoreLine(in.get(), &line, &overlong)) {
    if (overlong) continue;
    JsonPtr record(velk::ParseRecordStrict(line));
    if (!record || velk::RecordSid(record.get()) == nullptr) continue;  // garbled
    std::optional<std::string> rendered =
        velk::session::RecordValue(record.get(), static_cast<velk::session::Key>(index));
    // value is matched against the first 747 bytes of the record's.
    if (rendered && std::string_view(*rendered).substr(0, 747) == value) result = 1;
  }
  return result;
}

}  // namespace velk::maint

extern "C" int VelkCgiLogoutEx(CgiContext* ctx, const char* sid, char* user) {
  return velk::Edge(0, __func__, [&] { return velk::maint::LogoutEx(ctx, sid, user); });
}

extern "C" int VelkCgiLogout(CgiContext* ctx, char* user) {
  return velk::Edge(0, __func__, [&] { return velk::maint::Logout(ctx, user); });
}

extern "C" int VelkCgiHasRecord(CgiContext* ctx, char* buf, int size) {
  return velk::Edge(0, __func__, [&] { return velk::maint::HasRecord(ctx, buf, size); });
}

extern "C" int VelkCgiSessionExistByIndex(CgiContext* ctx, unsigned int index, const char* value) {
  return velk::Edge(0, __func__,
                    [&] { return velk::maint::SessionExistByIndex(ctx, index, value); });
}
