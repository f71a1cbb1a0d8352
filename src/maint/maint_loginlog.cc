// VelkCgiLoginWriteLog: the login event in the system log, and the count of
// logins per browser when the administrator has agreed to collect it.
//
// The counts are serialised by "/tmp/user_agent.lock". "/tmp" is writable by
// every local user, so the lock file is opened without following links or
// blocking and is trusted only as a regular file of our own: a link planted
// there must not make this process create or lock a file elsewhere, and a
// FIFO must not hold up the request.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cgi/addr_internal.h"
#include "common/edge.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/paths.h"
#include "maint/maint_internal.h"
#include "velkcgi.h"
#include "velkcgi/platform/velk_log.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr const char* kCollectKey = "join_user_data_collect";

constexpr int kEventWithDetail = 0x11800101;
constexpr int kEventWithAddress = 0x11800102;
constexpr int kEventNoAddress = 0x11800103;

void CountBrowser(const char* userAgent) {
  const std::string conf = velk::Fixed(velk::path::kVelkInfoConf);
  if (VLIBCFileCheckKeyValue(conf.c_str(), kCollectKey, "yes", 0) == 0) return;
  const std::string dir = velk::Fixed(velk::path::kUserDataDir);
  if (VELKFSMkdirP(dir.c_str(), 0, 1, -1, -1, -1) < 0) {
    velk::LogError("%s:%d VELKFSMkdirP file fail [%s]", kSrc, __LINE__, dir.c_str());
    return;
  }
  const std::string counts = velk::Fixed(velk::path::kUserAgentCounts);
  char stored[64] = "";
  long count = 0;
  if (VLIBCFileGetKeyValue(counts.c_str(), userAgent, stored, sizeof stored, 0) > 0) {
    count = strtol(stored, nullptr, 10);
    if (count < 0) count = 0;
  }
  char text[32];
  snprintf(text, sizeof text, "%d", static_cast<int>(count + 1));
  if (VLIBCFileSetKeyValue(counts.c_str(), userAgent, text, "%s=\"%s\"\n") <= 0) {
    velk::LogError("%s:%d fail to record useragent in %s", kSrc, __LINE__, counts.c_str());
  }
}

}  // namespace

namespace velk {

int LockPrivateFile(const std::string& path, int timeoutMs) {
  FileLock lock;
  int rc =
      LockByAttempts(path.c_str(), LockMode::kExclusive, timeoutMs, &lock, LockOwner::kSelfOnly);
  return rc == 0 ? lock.release() : rc;
}

}  // namespace velk

namespace velk::maint {

int LoginWriteLog(int withAddr, const char* user, const char* detail) {
  if (user == nullptr) return -1;
  std::optional<std::string> addr = withAddr != 0 ? RemoteIP() : std::nullopt;
  if (!addr) return VELKLogSet1(1, 1, kEventNoAddress, user, "", "", "");
  int result = detail != nullptr
                   ? VELKLogSet1(1, 1, kEventWithDetail, user, detail, addr->c_str(), "")
                   : VELKLogSet1(1, 1, kEventWithAddress, user, addr->c_str(), "", "");

  const char* userAgent = getenv("HTTP_USER_AGENT");
  int lock = velk::LockPrivateFile(velk::Fixed(velk::path::kUserAgentLock), 60000);
  if (lock < 0) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return result;
  }
  if (userAgent != nullptr && *userAgent != '\0') CountBrowser(userAgent);
  close(lock);
  return result;
}

}  // namespace velk::maint

extern "C" int VelkCgiLoginWriteLog(int withAddr, const char* user, const char* detail) {
  return velk::Edge(-1, __func__,
                    [&] { return velk::maint::LoginWriteLog(withAddr, user, detail); });
}
