// System settings, factory defaults and the firmware version text.
//
// The defaults are read before the configuration lock is taken: only the
// live file "/etc/velkinfo.conf" has writers (the language settings), and
// they take the lock exclusively.
#include "info/info.h"

#include <cstdio>
#include <cstdlib>

#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kHashSize = 512;

const char* DefOrEmpty(const VLIBC_SZHASH* def, const char* key) {
  const char* v = VLIBCSzHashGetValue(def, key);
  return v != nullptr ? v : "";
}

// "VOS 6.1-500" or, with a small-fix number above 0, "VOS 6.1-500 Update 2".
void VersionText(const VLIBC_SZHASH* def, char* buf, size_t size) {
  const char* major = DefOrEmpty(def, "majorversion");
  const char* minor = DefOrEmpty(def, "minorversion");
  const char* build = DefOrEmpty(def, "buildnumber");
  const char* fix = VLIBCSzHashGetValue(def, "smallfixnumber");
  if (fix != nullptr && strtol(fix, nullptr, 10) > 0) {
    snprintf(buf, size, "VOS %s.%s-%s Update %s", major, minor, build, fix);
  } else {
    snprintf(buf, size, "VOS %s.%s-%s", major, minor, build);
  }
}

}  // namespace

namespace velk::info {

int LoadInfo(CgiContext* ctx) {
  if (ctx == nullptr) return 0;
  if (ctx->phDef == nullptr) {
    ctx->phDef = VLIBCSzHashAlloc(kHashSize);
    if (ctx->phDef == nullptr) {
      velk::LogError("%s(%d)Failed to VLIBCSzHashAlloc, reason=%m", kSrc, __LINE__);
      return 0;
    }
  }
  // A missing file adds nothing.
  VLIBCFileGetPair(velk::Fixed(velk::path::kVersionFile).c_str(), &ctx->phDef);
  VLIBCFileGetPair(velk::Fixed(velk::path::kVelkInfoDefaults).c_str(), &ctx->phDef);

  VLIBCFileLock(VLIBC_FILE_LOCK_READ, 5);
  if (ctx->phInfo == nullptr) {
    ctx->phInfo = VLIBCSzHashAlloc(kHashSize);
    if (ctx->phInfo == nullptr) {
      velk::LogError("%s(%d)Failed to VLIBCSzHashAlloc, reason=%m", kSrc, __LINE__);
      VLIBCFileUnlock(VLIBC_FILE_UNLOCK);
      return 0;
    }
  }
  char ver[128];
  VersionText(ctx->phDef, ver, sizeof ver);
  VLIBCSzHashSetValue(&ctx->phInfo, "ver", ver);
  // A missing build date gives an empty firmware date rather than no key,
  // so pages that print it show nothing instead of their own default.
  VLIBCSzHashSetValue(&ctx->phInfo, "firmware_date", DefOrEmpty(ctx->phDef, "builddate"));
  VLIBCFileGetPair(velk::Fixed(velk::path::kVelkInfoConf).c_str(), &ctx->phInfo);
  VLIBCFileUnlock(VLIBC_FILE_UNLOCK);
  return 1;
}

}  // namespace velk::info

namespace {

const char* Lookup(CgiContext* ctx, bool def, const char* key, const char* defaultValue) {
  if (ctx == nullptr) return defaultValue;
  // Both getters load on a context without phInfo: the two hashes are
  // always filled together.
  if (ctx->phInfo == nullptr && velk::info::LoadInfo(ctx) != 1) return defaultValue;
  if (key == nullptr) return defaultValue;
  const VLIBC_SZHASH* hash = def ? ctx->phDef : ctx->phInfo;
  if (hash == nullptr) return defaultValue;
  const char* v = VLIBCSzHashGetValue(hash, key);
  return v != nullptr ? v : defaultValue;
}

}  // namespace

namespace velk::info {

const char* GetInfo(CgiContext* ctx, const char* key, const char* defaultValue) {
  return Lookup(ctx, false, key, defaultValue);
}

const char* GetDef(CgiContext* ctx, const char* key, const char* defaultValue) {
  return Lookup(ctx, true, key, defaultValue);
}

}  // namespace velk::info

extern "C" int VelkCgiLoadInfo(CgiContext* ctx) {
  return velk::Edge(0, __func__, [&] { return velk::info::LoadInfo(ctx); });
}

extern "C" const char* VelkCgiGetInfo(CgiContext* ctx, const char* key, const char* defaultValue) {
  return velk::Edge(defaultValue, __func__,
                    [&] { return velk::info::GetInfo(ctx, key, defaultValue); });
}

extern "C" const char* VelkCgiGetDef(CgiContext* ctx, const char* key, const char* defaultValue) {
  return velk::Edge(defaultValue, __func__,
                    [&] { return velk::info::GetDef(ctx, key, defaultValue); });
}
