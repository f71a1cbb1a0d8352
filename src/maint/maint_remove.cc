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
#include <optional>
#include <string>
#include <string_view>

#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "login";

using velk::JsonPtr;

enum class ScanResult { kDone, kFailed, kLockFailed };

// Runs the scan; keep decides for each sound record with its access-time
// file. *lockResult receives the lock helper's result when it fails.
ScanResult Scan(CgiContext* ctx, const std::function<bool(json_object*)>& keep, int* lockResult) {
  using Fate = velk::session::Store::Fate;
  using Rewritten = velk::session::Store::Rewritten;
  const velk::session::Store store(ctx);
  velk::session::StoreLock lock;
  int rc = store.Exclude(&lock);
  if (rc != 0) {
    *lockResult = rc;
    return ScanResult::kLockFailed;
  }
  Rewritten r = store.Filter([&](std::string_view line, const velk::AccessDir& access) {
    // A line longer than a record is one garbled line, dropped whole.
    JsonPtr record(line.size() > velk::kMaxRecordLen ? nullptr : velk::ParseRecordStrict(line));
    const char* sid = record ? velk::RecordSid(record.get()) : nullptr;
    if (sid == nullptr) return Fate::kDrop;
    struct stat st;
    if (!access.Stat(sid, &st)) {
      velk::LogError("%s:%d session time error: %s", kSrc, __LINE__, store.access_dir());
      return Fate::kDrop;
    }
    // A kept line stays as it was read: the same record, never re-cut.
    return keep(record.get()) ? Fate::kKeep : Fate::kEnd;
  });
  if (r == Rewritten::kUnreadable) {
    velk::LogError("%s:%d open session file[%s] Failed.%m", kSrc, __LINE__, store.file());
    return ScanResult::kFailed;
  }
  if (r == Rewritten::kUnwritable) {
    velk::LogError("%s:%d VelkCgiUpdateSessionFile Fail", kSrc, __LINE__);
    return ScanResult::kFailed;
  }
  return ScanResult::kDone;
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
    std::optional<std::string> rendered =
        velk::session::RecordValue(record, static_cast<velk::session::Key>(index));
    // value is matched against the first 747 bytes of the record's.
    return !rendered || std::string_view(*rendered).substr(0, 747) != value;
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
