// The request context: start, session-store paths and release.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/raii.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr const char* kP3P =
    "CP=\"IDC DSP COR ADM DEVi TAIi PSA PSD IVAi IVDi CONi HIS OUR IND CNT\"";
constexpr int kDefaultTimeout = 15;
constexpr int kAccessDirMode = 16832;  // 040700: a directory only its owner may use
constexpr size_t kPathBuf = 4096;

bool IsDir(const char* p) {
  struct stat st;
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

// The session store decides who is logged in, so its directory is made
// owner-only: a directory others may write would let any local user delete
// or replace the store. The process's file-creation mask is left alone.
bool EnsureSessionDir(const std::string& dir) {
  if (IsDir(dir.c_str())) return true;
  unlink(dir.c_str());
  if (mkdir(dir.c_str(), 0700) != 0) {
    // Several first requests can race to create it: one of them wins.
    if (errno == EEXIST && IsDir(dir.c_str())) return true;
    velk::LogError("%s:%d Failed to mkdir : %s , reason=%m", kSrc, __LINE__, dir.c_str());
    return false;
  }
  chmod(dir.c_str(), 0700);  // exact, whatever the mask
  return true;
}

// A session directory that another user owns or may write lets that user
// replace the store and the access-time files and so forge any session: it
// must be our own directory itself (not reached through a link) and
// writable by nobody else.
bool IsTrusted(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void RefuseSessionDir(const std::string& dir) {
  // Name the fix: the layout step makes the store for the account the
  // programs run as.
  std::string user = std::to_string(geteuid());
  struct passwd pw;
  struct passwd* found = nullptr;
  char names[1024];
  if (getpwuid_r(geteuid(), &pw, names, sizeof names, &found) == 0 && found != nullptr)
    user = found->pw_name;
  velk::LogError(
      "%s:%d session directory %s refused: it must be a directory of uid %u (not a link) that "
      "group and others cannot write (as root, run: velkcgi-layout --create --user %s)",
      kSrc, __LINE__, dir.c_str(), static_cast<unsigned>(geteuid()), user.c_str());
}

// The session directory, made when missing, and then trusted or refused.
// The common case (it is there, a directory itself) takes one lstat for
// both: what it finds is the directory the trust check is about.
bool SessionDirUsable() {
  const std::string dir = velk::Fixed(velk::path::kSessionDir);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!EnsureSessionDir(dir)) return false;
    if (lstat(dir.c_str(), &st) != 0) st.st_mode = 0;
  }
  if (IsTrusted(st)) return true;
  RefuseSessionDir(dir);
  return false;
}

// The access-time directory, made when it is not there. The common case
// (it is there) is one open of the directory itself, which
// KeepAccessDirPrivate checks; anything else takes the long way.
void EnsureAccessDir(const char* dir) {
  if (velk::session::KeepAccessDirPrivate(dir, true)) return;
  if (!IsDir(dir)) {
    if (VELKFSMkdirP(dir, 0, 1, -1, -1, kAccessDirMode) < 0) {
      // Not fatal: login reports the missing directory when it needs it.
      velk::LogError("%s:%d Fail to mkdir : %s, reason=%m", kSrc, __LINE__, dir);
      return;
    }
  }
  velk::session::KeepAccessDirPrivate(dir);
}

// A heap copy of the formatted text (cut to the 4096-byte build buffer).
char* Copy(const char* fmt, const char* a, const char* b) {
  char buf[kPathBuf];
  snprintf(buf, sizeof buf, fmt, a, b);
  size_t n = strlen(buf);
  char* out = static_cast<char*>(malloc(n + 1));
  if (out != nullptr) memcpy(out, buf, n + 1);
  return out;
}

void FreePaths(CgiContext* ctx) {
  for (char** f : {&ctx->szSessFile, &ctx->szAccessTimeDir, &ctx->szLockFile, &ctx->szTmpFile,
                   &ctx->szAppDir}) {
    free(*f);
    *f = nullptr;
  }
}

}  // namespace

namespace velk {
namespace cgi {

int Init(const char* appDir, CgiContext* ctx) {
  velk::StderrScope to_stderr;  // why a request cannot start belongs in the server's log
  int timeout = VLIBCConfGetVOSTimeout();
  char value[16] = "";
  std::string conf = velk::Fixed(velk::path::kVelkInfoConf);
  int skip = VLIBCFileGetKeyValue(conf.c_str(), "skip_checksrcip", value, sizeof value, 0) > 0 &&
                     strcmp(value, "yes") == 0
                 ? 1
                 : 0;
  return InitEx(ctx, timeout, skip, velk::path::kSessionStoreName, appDir);
}

int InitEx(CgiContext* ctx, int timeout, int skipCheckIp, const char* appName, const char* appDir) {
  velk::StderrScope to_stderr;
  if (ctx == nullptr || appName == nullptr || appDir == nullptr) return 0;
  memset(ctx, 0, sizeof *ctx);
  if (!SessionDirUsable()) return 0;
  SetHTTPHeader(ctx, "P3P", kP3P);
  return SetSessionParam(ctx, timeout, skipCheckIp, appName, appDir);
}

int SetSessionParam(CgiContext* ctx, int timeout, int skipCheckIp, const char* appName,
                    const char* appDir) {
  if (ctx == nullptr || appName == nullptr || appDir == nullptr) {
    velk::LogError("%s:%d bad parameters", kSrc, __LINE__);
    return 0;
  }
  if (!SetTextOption(ctx, VELKCGI_OPT_APP, appName)) {
    velk::LogError("%s:%d VelkCgiSetOption fail", kSrc, __LINE__);
    return 0;
  }
  // Every program of the web interface shares the one store.
  return SetSessionParamEx(ctx, timeout, skipCheckIp, velk::path::kSessionStoreName, appDir);
}

int SetSessionParamEx(CgiContext* ctx, int timeout, int skipCheckIp, const char* storeName,
                      const char* appDir) {
  if (ctx == nullptr || storeName == nullptr || appDir == nullptr) {
    velk::LogError("%s:%d bad parameters", kSrc, __LINE__);
    return 0;
  }
  FreePaths(ctx);
  // The store's owner names its files.
  const velk::session::StoreNames names =
      velk::session::NamesOf(velk::Fixed(velk::path::kSessionDir) + "/" + std::string(storeName));
  bool ok = (ctx->szSessFile = Copy("%s%s", names.file.c_str(), "")) != nullptr;
  if (ok) ok = (ctx->szAccessTimeDir = Copy("%s%s", names.access.c_str(), "")) != nullptr;
  if (ok) EnsureAccessDir(ctx->szAccessTimeDir);
  if (ok) ok = (ctx->szTmpFile = Copy("%s%s", names.tmp.c_str(), "")) != nullptr;
  if (ok) ok = (ctx->szLockFile = Copy("%s%s", names.lock.c_str(), "")) != nullptr;
  if (ok) ok = (ctx->szAppDir = Copy("%s%s", appDir, "")) != nullptr;
  if (!ok) {
    velk::LogError("%s(%d)Failed to malloc, reason=%m", kSrc, __LINE__);
    FreePaths(ctx);
    return 0;
  }
  ctx->bSkipCheckIp = skipCheckIp;
  ctx->nTimeout = timeout < 0 ? kDefaultTimeout : timeout;
  return 1;
}

void Free(CgiContext* ctx) {
  if (ctx == nullptr) return;
  for (VLIBC_SZHASH** h : {&ctx->phParam, &ctx->phText, &ctx->phInfo, &ctx->phDef,
                           &ctx->phOutCookie, &ctx->phInCookie, &ctx->phHeader, &ctx->phOption}) {
    if (*h != nullptr) VLIBCSzHashFree(*h);
  }
  FreePaths(ctx);
  memset(ctx, 0, sizeof *ctx);
}

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiInit(const char* appDir, CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::Init(appDir, ctx); });
}

int VelkCgiInitEx(CgiContext* ctx, int timeout, int skipCheckIp, const char* appName,
                  const char* appDir) {
  return velk::Edge(0, __func__,
                    [&] { return velk::cgi::InitEx(ctx, timeout, skipCheckIp, appName, appDir); });
}

int VelkCgiSetSessionParam(CgiContext* ctx, int timeout, int skipCheckIp, const char* appName,
                           const char* appDir) {
  return velk::Edge(0, __func__, [&] {
    return velk::cgi::SetSessionParam(ctx, timeout, skipCheckIp, appName, appDir);
  });
}

int VelkCgiSetSessionParamEx(CgiContext* ctx, int timeout, int skipCheckIp, const char* storeName,
                             const char* appDir) {
  return velk::Edge(0, __func__, [&] {
    return velk::cgi::SetSessionParamEx(ctx, timeout, skipCheckIp, storeName, appDir);
  });
}

void VelkCgiFree(CgiContext* ctx) {
  velk::EdgeVoid(__func__, [&] { velk::cgi::Free(ctx); });
}

}  // extern "C"
