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
#include <string>
#include <string_view>

#include "common/edge.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/raii.h"
#include "maint/maint_internal.h"
#include "session/session_internal.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "login";
constexpr const char* kSidCookie = "id";

using velk::JsonPtr;

// Deletes the line of the record whose "id" is sid; every other line stays
// exactly as it is, whatever it holds (a NUL byte too: the lines are kept as
// counted texts, not C strings, which would end such a line at its NUL and
// join the next line to it). The caller holds the store lock.
// 1 (also when there was no such line), -1 on failure (store unchanged).
int DeleteSessionLine(CgiContext* ctx, const char* sid) {
  velk::UniqueFile in = velk::OpenStoreStream(ctx->szSessFile);
  if (!in) return -1;
  std::string kept;
  bool ok = true;
  bool found = false;
  std::string line;
  while (ok && velk::ReadWholeLine(in.get(), &line)) {
    JsonPtr record(velk::ParseRecordStrict(line));  // too long: never a record
    const char* id = record ? velk::RecordSid(record.get()) : nullptr;
    if (id != nullptr && std::string_view(id) == std::string_view(sid)) {
      found = true;
      continue;
    }
    kept.append(line);
    kept.push_back('\n');
  }
  ok = ok && ferror(in.get()) == 0;
  in.reset();
  if (ok && found) ok = velk::ReplaceFileAtomically(ctx->szSessFile, ctx->szTmpFile, kept) == 0;
  if (ok && found && chmod(ctx->szSessFile, 0600) != 0) {
    velk::LogError("%s:%d current.users chmod failed. errno=[0x%04X]", kSrc, __LINE__, errno);
  }
  return ok ? 1 : -1;
}

}  // namespace

namespace velk {

bool ReadWholeLine(FILE* f, std::string* line) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, f);
  if (n >= 0) {
    line->assign(buf, static_cast<size_t>(n));
    if (!line->empty() && line->back() == '\n') line->pop_back();
  }
  free(buf);
  return n >= 0;
}

}  // namespace velk

int VelkCgiLoginRemoveUser(CgiContext* ctx, const char* sid, char* user) {
  velk::FileLock lock;
  if (velk::LockByAttempts(ctx->szLockFile, velk::LockMode::kExclusive, 60000, &lock) != 0) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return 0;
  }
  char name[1024] = "";
  if (VelkCgiJsonRecordGetBySID(ctx, sid, VELKCGI_SESS_NAME, name, sizeof name) != 1) {
    user[0] = '\0';
    velk::LogError("%s:%d %s (%d) VelkCgiJsonRecordGetBySID failed.", kSrc, __LINE__,
                   "VelkCgiLoginRemoveUser", __LINE__);
    return 0;
  }
  setenv("USERNAME", name, 1);
  snprintf(user, 1024, "%s", name);
  // The access-time file goes first: once it is gone the session no longer
  // authorizes, and a line left without it (the rewrite below failed, or
  // the process died before it) is dropped by the next sweep or removal.
  // The other order would leave an access-time file without its line.
  // The lookup above found sid, so it is a valid identifier and the path
  // is one of the access-time directory's own files.
  std::string path = velk::AccessTimePath(ctx->szAccessTimeDir, sid);
  if (!path.empty() && VLIBCSysRemove(path.c_str()) > 0) {
    velk::LogError("%s (%d) VLIBCSysRemove Failed.", kSrc, __LINE__);
  }
  bool deleted = DeleteSessionLine(ctx, sid) >= 0;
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
  char found[4095];
  if (VelkCgiJsonRecordGetBySID(ctx, sid, VELKCGI_SESS_ID, found, sizeof found) != 1) {
    return 1;  // no such session: nothing left to end
  }
  if (VelkCgiLoginRemoveUser(ctx, sid, user) != 1) {
    velk::LogError("%s (%d) VelkCgiLoginRemoveUser failed.", kSrc, __LINE__);
    return 0;
  }
  return 1;
}

int Logout(CgiContext* ctx, char* user) {
  const char* sid = ctx != nullptr ? VelkCgiGetInCookies(ctx, kSidCookie, nullptr) : nullptr;
  if (sid == nullptr) return 0;
  // The cookie's text lives in the context, which the deletion below changes.
  std::string copy = sid;
  int result = VelkCgiLogoutEx(ctx, copy.c_str(), user);
  VelkCgiDelCookies(ctx, kSidCookie, "/", nullptr);
  return result;
}

int HasRecord(CgiContext* ctx, char* buf, int size) {
  if (ctx == nullptr || buf == nullptr || size < 1) {
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  const char* cookie = VelkCgiGetInCookies(ctx, kSidCookie, nullptr);
  if (cookie == nullptr) return 0;
  std::string sid = cookie;
  velk::FileLock lock;
  if (velk::LockByAttempts(ctx->szLockFile, velk::LockMode::kExclusive, 60000, &lock) != 0) {
    velk::LogError("%s (%d) VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return 0;
  }
  int found = VelkCgiJsonRecordGetBySID(ctx, sid.c_str(), VELKCGI_SESS_NAME, buf, size);
  if (found != 1) {
    velk::LogError("%s %d VelkCgiJsonRecordGetBySID Failed.", kSrc, __LINE__);
  }
  return found == 1 ? 1 : 0;
}

int SessionExistByIndex(CgiContext* ctx, unsigned int index, const char* value) {
  if (ctx == nullptr || index > VELKCGI_SESS_KEY_MAX || value == nullptr) {
    velk::LogError("%s:%d Bad parameters", kSrc, __LINE__);
    return 0;
  }
  velk::UniqueFile in = velk::OpenStoreStream(ctx->szSessFile);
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
    // A null value leaves the buffer as it is: start each record empty.
    char rendered[748] = "";
    if (VelkCgiJsonRecordGet(record.get(), index, rendered, sizeof rendered) == 1 &&
        strcmp(rendered, value) == 0) {
      result = 1;
    }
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
