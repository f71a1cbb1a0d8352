// Removal of sessions by a rule of the program or by a key value, through the
// common maintenance scan of the store: under the exclusive store lock, every
// line is read; lines that are no sound record (garbled, longer than a record
// may be, without a proper "id") and records whose access-time file is gone
// are dropped along with those the caller removes; the store is rewritten,
// atomically, only when something was dropped.
#include <json-c/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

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

using velk::JsonPtr;

enum class ScanResult { kDone, kFailed, kLockFailed };

// Runs the scan; keep decides for each sound record with its access-time
// file. *lockResult receives the lock helper's result when it fails.
ScanResult Scan(CgiContext* ctx, const std::function<bool(json_object*)>& keep, int* lockResult) {
  VLIBC_SZLIST* kept = VLIBCSzListAlloc(256);
  if (kept == nullptr) {
    velk::LogError("%s:%d VLIBCSzListAlloc fail", kSrc, __LINE__);
    return ScanResult::kFailed;
  }
  velk::FileLock lock;
  int rc = velk::LockByAttempts(ctx->szLockFile, velk::LockMode::kExclusive, 60000, &lock);
  if (rc != 0) {
    *lockResult = rc;
    VLIBCSzListFree(kept);
    return ScanResult::kLockFailed;
  }
  ScanResult result = ScanResult::kDone;
  velk::UniqueFile in = velk::OpenStoreStream(ctx->szSessFile);
  const velk::AccessDir access(ctx->szAccessTimeDir);
  if (!in) {
    velk::LogError("%s:%d open session file[%s] Failed.%m", kSrc, __LINE__, ctx->szSessFile);
    result = ScanResult::kFailed;
  } else {
    int read = 0;
    std::string line;
    bool overlong = false;
    while (velk::ReadStoreLine(in.get(), &line, &overlong)) {
      ++read;
      if (overlong) continue;  // one garbled line, dropped whole
      JsonPtr record(velk::ParseRecordStrict(line));
      const char* sid = record ? velk::RecordSid(record.get()) : nullptr;
      if (sid == nullptr) continue;
      struct stat st;
      if (!access.Stat(sid, &st)) {
        velk::LogError("%s:%d session time error: %s", kSrc, __LINE__, ctx->szAccessTimeDir);
        continue;
      }
      if (!keep(record.get())) {
        access.Remove(sid);
        continue;
      }
      // The line is kept as it was read: the same record, never re-cut.
      line.push_back('\n');
      if (VLIBCSzListPush(&kept, line.c_str()) < 0) {
        velk::LogError("%s:%d VLIBCSzListPush fail", kSrc, __LINE__);
        result = ScanResult::kFailed;
        break;
      }
    }
    if (result == ScanResult::kDone && ferror(in.get()) != 0) {
      velk::LogError("%s:%d open session file[%s] Failed.%m", kSrc, __LINE__, ctx->szSessFile);
      result = ScanResult::kFailed;
    }
    in.reset();
    if (result == ScanResult::kDone && kept->nItem < read &&
        VelkCgiUpdateSessionFile(ctx, kept) != 1) {
      velk::LogError("%s:%d VelkCgiUpdateSessionFile Fail", kSrc, __LINE__);
      result = ScanResult::kFailed;
    }
    if (chmod(ctx->szSessFile, 0600) != 0) {
      velk::LogError("%s:%d current.users chmod failed. errno=[0x%04X]", kSrc, __LINE__, errno);
    }
  }
  lock.reset();
  VLIBCSzListFree(kept);
  return result;
}

}  // namespace

namespace velk::maint {

int RemoveSessionByFunc(CgiContext* ctx, VelkCgiSessionRule rule, void* arg) {
  if (ctx == nullptr || rule == nullptr) {
    velk::LogError("%s:%d Bad parameters", kSrc, __LINE__);
    return -1;
  }
  int lock = 0;
  ScanResult r = Scan(
      ctx, [&](json_object* record) { return rule(record, arg) != 0; }, &lock);
  if (r == ScanResult::kLockFailed) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.[%d]", kSrc, __LINE__, lock);
  }
  return r == ScanResult::kDone ? 0 : -1;
}

int RemoveSessionByIndex(CgiContext* ctx, unsigned int index, const char* value) {
  if (ctx == nullptr || index > VELKCGI_SESS_KEY_MAX || value == nullptr) {
    velk::LogError("%s:%d Bad parameters", kSrc, __LINE__);
    return 0;
  }
  int lock = 0;
  auto keep = [&](json_object* record) {
    char rendered[748] = "";  // a null value leaves it so
    return VelkCgiJsonRecordGet(record, index, rendered, sizeof rendered) != 1 ||
           strcmp(rendered, value) != 0;
  };
  ScanResult r = Scan(ctx, keep, &lock);
  if (r == ScanResult::kLockFailed) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
  }
  return r == ScanResult::kDone ? 1 : 0;
}

}  // namespace velk::maint

extern "C" int VelkCgiRemoveSessionByFunc(CgiContext* ctx, VelkCgiSessionRule rule, void* arg) {
  return velk::Edge(-1, __func__, [&] { return velk::maint::RemoveSessionByFunc(ctx, rule, arg); });
}

extern "C" int VelkCgiRemoveSessionByIndex(CgiContext* ctx, unsigned int index, const char* value) {
  return velk::Edge(0, __func__,
                    [&] { return velk::maint::RemoveSessionByIndex(ctx, index, value); });
}
