// Login: address, permission by user kind, PAM, the one-time password, the
// session and its cookie; failed attempts go to the auto-block service.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cgi/addr_internal.h"
#include "cgi/cgi.h"
#include "cgi/cgi_internal.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "login/login_internal.h"
#include "velkcgi/platform/velkplatform.h"

namespace {

constexpr const char* kSrc = "login";
constexpr const char* kDefaultPamService = "webui";
constexpr int kErrNoSuchUser = 0x1D00;
constexpr int kRememberMinutes = 43200;

enum Kind { kLocal = 1, kDomain = 2, kDirectory = 8 };

Kind KindOf(const char* user) {
  if (strchr(user, '\\') != nullptr) return kDomain;
  if (strchr(user, '@') != nullptr) return kDirectory;
  return kLocal;
}

bool Permitted(bool admin, Kind kind, int flags) {
  if (admin) {
    if ((flags & VELKCGI_LOGIN_ADMIN) == 0) return false;
    if (kind == kDomain) return (flags & VELKCGI_LOGIN_DOMAIN) != 0;
    if (kind == kDirectory) return (flags & VELKCGI_LOGIN_LDAP) != 0;
    return true;
  }
  switch (kind) {
    case kDomain:
      return (flags & VELKCGI_LOGIN_DOMAIN) != 0;
    case kDirectory:
      return (flags & VELKCGI_LOGIN_LDAP) != 0;
    default:
      return (flags & VELKCGI_LOGIN_LOCAL) != 0;
  }
}

void CopyCut(char* buf, int size, const char* text) {
  if (buf != nullptr && size >= 1) snprintf(buf, static_cast<size_t>(size), "%s", text);
}

// The session cookie "id" with the attributes of the login settings.
bool SetSessionCookie(CgiContext* ctx, const char* sid, int minutes) {
  return velk::cgi::SetCookie(
             ctx, "id", sid, minutes, "/", nullptr,
             velk::cgi::SessionCookieAttributes(velk::IsTrustedProxy(getenv("REMOTE_ADDR")))) == 1;
}

// Runs the auto-block command for one address; the address reaches its
// argument list only as the canonical text of a valid address, so nothing a
// client writes can become an option of a root command.
void Report(const std::string& addr, const char* tag, std::set<std::string>* done) {
  std::string canon = velk::CanonicalAddr(addr.c_str());
  if (canon.empty() || VLIBAutoBlockInWhiteList(canon.c_str()) || !done->insert(canon).second) {
    return;
  }
  std::string cmd = velk::Fixed(velk::path::kAutoBlock);
  if (VLIBCExec(cmd.c_str(), "--attempt", canon.c_str(), tag, static_cast<char*>(nullptr)) < 0) {
    velk::LogError("%s:%d %s (%d) Failed to set auto block login fail: %s", kSrc, __LINE__,
                   "AutoBlockFailLoginSet", __LINE__, canon.c_str());
  }
}

// The end of a check that did not pass (result r of PAM or of the one-time
// password): a refusal of the credentials or of the account counts as a
// failed login from addr; a system error (-4: PAM or the secret could not be
// asked) says nothing about the password and is only logged, so that a
// broken PAM does not block the clients that try to log in.
int NotPassed(int r, const char* user, const char* addr) {
  if (r == VELKCGI_LOGIN_ERROR) {
    velk::LogError("%s:%d The credentials of %s could not be checked; no failed login counted.",
                   kSrc, __LINE__, user);
    return r;
  }
  velk::ReportFailedLogin(addr, "VOS");
  return r;
}

}  // namespace

namespace velk {

const char* DefaultPamService() {
  static char service[128];
  if (VLIBCFileGetKeyValue(Fixed(path::kLoginConf).c_str(), "pam_service", service, sizeof service,
                           0) > 0) {
    return service;
  }
  return kDefaultPamService;
}

}  // namespace velk

int velk::OtpCheck(const char* user, const char* code) {
  if (user == nullptr || code == nullptr) {
    velk::LogError("%s:%d Bad parameter", kSrc, __LINE__);
    return VELKCGI_LOGIN_BAD_OTP;
  }
  char path[4096];
  if (VELKGetSecretPathByUser(user, path, sizeof path) < 0) {
    velk::LogError("%s:%d VELKGetSecretPathByUser(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__, user,
                   VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return VELKCGI_LOGIN_ERROR;
  }
  if (access(path, F_OK) != 0) {
    // Only a secret that is not there means "no one-time password"; any
    // other failure must not let the second factor fail open.
    if (errno == ENOENT) return VELKCGI_LOGIN_OK;
    velk::LogError("%s:%d one-time password secret of %s cannot be checked, reason=%m", kSrc,
                   __LINE__, user);
    return VELKCGI_LOGIN_ERROR;
  }
  if (*code == '\0') return VELKCGI_LOGIN_NEED_OTP;
  return VELKGoogleAuthByName(user, code) == 0 ? VELKCGI_LOGIN_OK : VELKCGI_LOGIN_BAD_OTP;
}

int velk::LoginGate(const char* user, int flags, const char* addr, int* kind) {
  if (strcasecmp(user, "root") == 0) {
    velk::ReportFailedLogin(addr, "VOS");
    return VELKCGI_LOGIN_REFUSED;
  }
  int admin = VLIBGroupIsAdminGroupMem(user, 1);
  if (admin < 0) {
    if (VLIBCErrGet() != kErrNoSuchUser) {
      velk::LogError("%s:%d VLIBGroupIsAdminGroupMem(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__,
                     user, VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    }
    admin = 0;
  }
  *kind = KindOf(user);
  if (!Permitted(admin == 1, static_cast<Kind>(*kind), flags)) return VELKCGI_LOGIN_REFUSED;
  return VELKCGI_LOGIN_OK;
}

int velk::LoginOpen(CgiContext* ctx, const char* user, int kind, int remember, char* sid,
                    int size) {
  if (kind != kLocal) {
    unsigned int uid = 0, gid = 0;
    if (VELKUserGetUGID(user, &uid, &gid) < 0) {
      velk::LogError("%s:%d Get uid/gid fail for user [%s]. [0x%04X %s:%d]", kSrc, __LINE__, user,
                     VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      return VELKCGI_LOGIN_ERROR;
    }
    if (!cgi::SetNumberOption(ctx, VELKCGI_OPT_UID, uid) ||
        !cgi::SetNumberOption(ctx, VELKCGI_OPT_GID, gid)) {
      velk::LogError("%s:%d Set Opt uid/gid fail for user [%s]", kSrc, __LINE__, user);
      return VELKCGI_LOGIN_ERROR;
    }
  }
  if (!cgi::SetNumberOption(ctx, VELKCGI_OPT_USER_TYPE, kind)) {
    velk::LogError("%s:%d Set Opt user type fail", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  if (!velk::AddSession(ctx, user, sid, size, remember)) {
    velk::LogError("%s:%d VelkCgiLoginAddUser failed.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  return VELKCGI_LOGIN_OK;
}

void velk::PublishSession(CgiContext* ctx, const char* sid, char* buf, int size, int remember) {
  CopyCut(buf, size, sid);
  if (!SetSessionCookie(ctx, sid, remember != 0 ? kRememberMinutes : 0)) {
    velk::LogError("%s (%d) VelkCgiSetCookies failed.", kSrc, __LINE__);
  }
  std::string cookie = std::string("id=") + sid;
  setenv("HTTP_COOKIE", cookie.c_str(), 1);
}

int velk::LoginCore(CgiContext* ctx, char* sid, int size, const LoginInfo* info, const char* code) {
  if (ctx == nullptr || sid == nullptr || size < 1 || info == nullptr || info->user == nullptr ||
      info->password == nullptr ||
      ((info->flags & (VELKCGI_LOGIN_DOMAIN | VELKCGI_LOGIN_LDAP)) != 0 &&
       info->service == nullptr)) {
    velk::LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  const char* user = info->user;
  const std::optional<std::string> client = velk::RemoteIP();
  if (!client) {
    velk::LogError("%s:%d Failed to get client ip.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  const char* addr = client->c_str();
  if (velk::IsDeniedIP(addr) == 1) return VELKCGI_LOGIN_REFUSED;
  int kind = 0;
  int r = velk::LoginGate(user, info->flags, addr, &kind);
  if (r != VELKCGI_LOGIN_OK) return r;

  const char* service = info->service != nullptr ? info->service : velk::DefaultPamService();
  r = velk::PamCheck(user, info->password, service);
  if (r != VELKCGI_LOGIN_OK) return NotPassed(r, user, addr);
  // Without a code (the password-only entry points) an account that has a
  // one-time password gets "code needed", never a session.
  r = velk::OtpCheck(user, code != nullptr ? code : "");
  if (r == VELKCGI_LOGIN_NEED_OTP) return r;
  if (r != VELKCGI_LOGIN_OK) return NotPassed(r, user, addr);
  char newSid[100];
  r = velk::LoginOpen(ctx, user, kind, info->remember, newSid, sizeof newSid);
  if (r != VELKCGI_LOGIN_OK) return r;
  CopyCut(sid, size, newSid);
  // The address's failures are not cleared: they expire with the
  // auto-block window. A success that cleared them would let anybody with an
  // account of their own guess at another account without end, logging in
  // as themselves before every fifth guess.
  return VELKCGI_LOGIN_OK;
}

namespace velk {

int LoginEx(CgiContext* ctx, char* sid, int size, const LoginInfo* info) {
  return velk::LoginCore(ctx, sid, size, info, nullptr);
}

int Login(CgiContext* ctx, char* buf, int size, const LoginInfo* info) {
  char sid[103];
  int r = LoginEx(ctx, sid, sizeof sid, info);
  if (r == VELKCGI_LOGIN_OK) velk::PublishSession(ctx, sid, buf, size, info->remember);
  return r;
}

int LoginWithOtp(CgiContext* ctx, char* buf, int size, const LoginInfo* info, const char* code) {
  char sid[103];
  int r = velk::LoginCore(ctx, sid, sizeof sid, info, code != nullptr ? code : "");
  if (r == VELKCGI_LOGIN_OK) velk::PublishSession(ctx, sid, buf, size, info->remember);
  return r;
}

int LoginNoAuth(CgiContext* ctx, char* buf, int size, const LoginInfo* info) {
  char sid[100];
  if (info == nullptr || !velk::AddSession(ctx, info->user, sid, sizeof sid, info->remember)) {
    LogError("%s (%d) VelkCgiLoginAddUser failed.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  if (!SetSessionCookie(ctx, sid, 0)) {
    LogError("%s (%d) Failed to set the session cookie.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  CopyCut(buf, size, sid);
  return VELKCGI_LOGIN_OK;
}

int TestLogin(const LoginInfo* info, const char* code) {
  if (info == nullptr || info->user == nullptr || info->password == nullptr) {
    LogError("%s (%d) Bad parameter.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  const std::optional<std::string> client = RemoteIP();
  if (!client) {
    LogError("%s:%d Failed to get client ip.", kSrc, __LINE__);
    return VELKCGI_LOGIN_ERROR;
  }
  const char* addr = client->c_str();
  if (IsDeniedIP(addr) == 1) return VELKCGI_LOGIN_REFUSED;
  const char* service = info->service != nullptr ? info->service : DefaultPamService();
  int r = velk::PamCheck(info->user, info->password, service);
  if (r != VELKCGI_LOGIN_OK) return NotPassed(r, info->user, addr);
  r = velk::OtpCheck(info->user, code != nullptr ? code : "");
  if (r == VELKCGI_LOGIN_NEED_OTP) return r;
  if (r != VELKCGI_LOGIN_OK) return NotPassed(r, info->user, addr);
  return VELKCGI_LOGIN_OK;  // failures are not cleared (see velk::LoginCore)
}

void ReportFailedLogin(const char* addr, const char* tag) {
  if (addr == nullptr || *addr == '\0') {
    LogError("%s:%d %s (%d)Bad parameter :'%s'", kSrc, __LINE__, "AutoBlockFailLoginSet", __LINE__,
             addr != nullptr ? addr : "(null)");
    return;
  }
  if (tag == nullptr || *tag == '\0') tag = "VOS";
  // The client the connection vouches for, never an element the client
  // wrote into the forwarded list (it would let one failure have any
  // address blocked) and never the trusted proxy in front of the client
  // (it would block everybody behind it).
  std::set<std::string> done;  // one attempt per address and failure
  for (const std::string& a : ClientAddresses(addr)) Report(a, tag, &done);
}

}  // namespace velk

extern "C" {

int VelkCgiLoginEx(CgiContext* ctx, char* sid, int size, const LoginInfo* info) {
  return velk::Edge(VELKCGI_LOGIN_ERROR, __func__,
                    [&] { return velk::LoginEx(ctx, sid, size, info); });
}

int VelkCgiLogin(CgiContext* ctx, char* buf, int size, const LoginInfo* info) {
  return velk::Edge(VELKCGI_LOGIN_ERROR, __func__,
                    [&] { return velk::Login(ctx, buf, size, info); });
}

int VelkCgiLoginWithOTPAuth(CgiContext* ctx, char* buf, int size, const LoginInfo* info,
                            const char* code) {
  return velk::Edge(VELKCGI_LOGIN_ERROR, __func__,
                    [&] { return velk::LoginWithOtp(ctx, buf, size, info, code); });
}

int VelkCgiLoginNoAuth(CgiContext* ctx, char* buf, int size, const LoginInfo* info) {
  return velk::Edge(VELKCGI_LOGIN_ERROR, __func__,
                    [&] { return velk::LoginNoAuth(ctx, buf, size, info); });
}

int VelkCgiTestLogin(const LoginInfo* info, const char* code) {
  return velk::Edge(VELKCGI_LOGIN_ERROR, __func__, [&] { return velk::TestLogin(info, code); });
}

void AutoBlockFailLoginSet(const char* addr, const char* tag) {
  velk::EdgeVoid(__func__, [&] { velk::ReportFailedLogin(addr, tag); });
}

}  // extern "C"
