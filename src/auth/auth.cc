// The authorization check: does this request belong to a live session?
//
// The common request finds its own line by searching the store's text for
// its quoted identifier and parses only the candidate lines; about once a
// minute one request also sweeps the whole store (auth_scan.cc, its marker in
// auth_sweep.cc).
#include "auth/auth.h"

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_internal.h"
#include "auth/auth_scan.h"
#include "cgi/cgi.h"
#include "common/edge.h"
#include "common/log.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "login";

// Why the last check could not read the store (VelkCgiAuthStoreFault).
int g_store_fault = VELKCGI_STORE_OK;

constexpr const char* kAppFileDeck = "VELK.HUB.App.FileDeck3.Instance";
constexpr const char* kAppAudio = "VELK.HUB.AudioDeck.Application";
constexpr const char* kAppSurveillance = "VELK.HUB.SurveillanceDeck";
constexpr const char* kAppDownload = "VELK.HUB.DownloadDeck.Application";

const char* AppOfService(int service) {
  switch (service) {
    case 2:
      return kAppFileDeck;
    case 3:
      return kAppAudio;
    case 4:
      return kAppSurveillance;
    case 5:
      return kAppDownload;
    default:
      return nullptr;
  }
}

int KindOfApp(const char* app) {
  if (app == nullptr) return 1;
  if (strcmp(app, kAppAudio) == 0) return 3;
  if (strcmp(app, kAppDownload) == 0) return 5;
  if (strcmp(app, kAppFileDeck) == 0) return 2;
  if (strcmp(app, kAppSurveillance) == 0) return 4;
  return 1;
}

// The token rule, for a session already accepted: a session without a
// token needs none; otherwise a listed user agent, a white-listed request or
// the session's own token lets it pass.
bool TokenPasses(CgiContext* ctx, const char* sid) {
  if (strcmp(velk::cgi::GetOption(ctx, VELKCGI_OPT_VELKTOKEN, velk::kNoToken), velk::kNoToken) == 0)
    return true;
  return velk::auth::IsUserAgentValid(ctx) != 0 || velk::auth::CheckTokenWhiteList(ctx) != 0 ||
         velk::auth::IsTokenValid(ctx, sid) != 0;
}

}  // namespace

int velk::auth::SessionTimeValid(int timeoutMin, time_t accessTime) {
  if (accessTime <= 0) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return 0;
  }
  if (timeoutMin == -1) return 1;
  long long now = static_cast<long long>(time(nullptr));
  long long d = now - static_cast<long long>(accessTime);
  if (d < 0) d = -d;
  return d <= static_cast<long long>(timeoutMin) * 60 ? 1 : 0;
}

namespace velk::auth {

int IsAuthorizedEx(CgiContext* ctx, const char* sid, char* user, int size, const AuthRequest* req,
                   const char* app) {
  const int kind = KindOfApp(app);
  g_store_fault = VELKCGI_STORE_OK;
  if (ctx == nullptr || user == nullptr || size < 1 || req == nullptr) return VELKCGI_AUTH_BAD_ARGS;
  std::optional<std::string> client = velk::RemoteIP();
  if (!client) return VELKCGI_AUTH_BAD_ARGS;
  // Compared as the record keeps it.
  client->resize(std::min(client->size(), velk::kRecordedAddrLen));

  velk::AuthScan scan(ctx, sid, client->c_str(), user, static_cast<size_t>(size), req, app, kind);
  if (velk::SweepDue() && !scan.StartSweep()) return VELKCGI_AUTH_BAD_ARGS;

  // Many checks read at once; writers take the lock exclusively.
  const velk::session::Store store(ctx);
  velk::session::StoreLock lock;
  int rc = store.Share(&lock);
  if (rc != 0) {
    velk::LogError("%s:%d VelkCgiBeginSharedSection Failed.[%d]", kSrc, __LINE__, rc);
    g_store_fault = rc == velk::kLockTimedOut ? VELKCGI_STORE_BUSY : VELKCGI_STORE_UNREADABLE;
    return VELKCGI_AUTH_DENIED;
  }
  bool read = scan.Run();
  const int readError = errno;
  lock.reset();
  if (!read) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    // No store yet holds no session; a store that is there and cannot be
    // read says nothing about the session, and the program must tell so.
    if (readError != ENOENT) {
      velk::LogError("%s:%d the session store cannot be read: %s", kSrc, __LINE__,
                     strerror(readError));
      g_store_fault = VELKCGI_STORE_UNREADABLE;
    }
    return VELKCGI_AUTH_DENIED;
  }

  int result = scan.result();
  if ((result == VELKCGI_AUTH_OK_USER || result == VELKCGI_AUTH_OK_ADMIN) &&
      !TokenPasses(ctx, sid)) {
    result = VELKCGI_AUTH_BAD_TOKEN;
    if ((req->flags & VELKCGI_AUTH_QUIET_TOKEN) == 0)
      velk::LogError("%s (%d) Token Authentication Fail.", kSrc, __LINE__);
  }
  scan.Rewrite();
  return result;
}

int StoreFault() { return g_store_fault; }

int IsAuthorized(CgiContext* ctx, char* user, int size, const AuthRequest* req, int service) {
  g_store_fault = VELKCGI_STORE_OK;
  std::optional<std::string> sid = cgi::InCookie(ctx, "id");
  if (!sid) return VELKCGI_AUTH_NO_COOKIE;
  return IsAuthorizedEx(ctx, sid->c_str(), user, size, req, AppOfService(service));
}

}  // namespace velk::auth

extern "C" int VelkCgiIsAuthorizedEx(CgiContext* ctx, const char* sid, char* user, int size,
                                     const AuthRequest* req, const char* app) {
  return velk::Edge(VELKCGI_AUTH_DENIED, __func__,
                    [&] { return velk::auth::IsAuthorizedEx(ctx, sid, user, size, req, app); });
}

extern "C" int VelkCgiIsAuthorized(CgiContext* ctx, char* user, int size, const AuthRequest* req,
                                   int service) {
  return velk::Edge(VELKCGI_AUTH_DENIED, __func__,
                    [&] { return velk::auth::IsAuthorized(ctx, user, size, req, service); });
}

extern "C" int VelkCgiAuthStoreFault(void) {
  return velk::Edge(VELKCGI_STORE_OK, __func__, [] { return velk::auth::StoreFault(); });
}
