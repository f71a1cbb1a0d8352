// Lock helpers (flock on a lock file, through common/lock.h) and response
// header lines.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/edge.h"
#include "common/lock.h"
#include "common/log.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kHeaderHashSize = 128;

}  // namespace

namespace velk {
namespace cgi {

int EndCriticalSection(int fd) {
  if (fd < 0) return -1;
  return close(fd);
}

int SetHTTPHeader(CgiContext* ctx, const char* name, const char* value) {
  if (ctx == nullptr || name == nullptr || value == nullptr) return 0;
  // A line break would end the header line and start another one of the
  // client's choosing (response splitting); a name holds no ":".
  if (strpbrk(name, "\r\n:") != nullptr || *name == '\0' || strpbrk(value, "\r\n") != nullptr)
    return 0;
  if (ctx->phHeader == nullptr && (ctx->phHeader = VLIBCSzHashAlloc(kHeaderHashSize)) == nullptr) {
    velk::LogError("%s(%d)VLIBCSzHashAlloc failed, reason=%s", kSrc, __LINE__, strerror(errno));
    return 0;
  }
  return VLIBCSzHashSetValue(&ctx->phHeader, name, value) < 0 ? 0 : 1;
}

}  // namespace cgi
}  // namespace velk

extern "C" {

int VelkCgiBeginCriticalSection(const char* path, int timeoutMs) {
  return velk::Edge(velk::kLockNoFile, __func__, [&] {
    velk::FileLock lock;
    int rc = velk::LockByAttempts(path, velk::LockMode::kExclusive, timeoutMs, &lock);
    return rc == 0 ? lock.release() : rc;
  });
}

int VelkCgiEndCriticalSection(int fd) {
  return velk::Edge(-1, __func__, [&] { return velk::cgi::EndCriticalSection(fd); });
}

int VelkCgiSetHTTPHeader(CgiContext* ctx, const char* name, const char* value) {
  return velk::Edge(0, __func__, [&] { return velk::cgi::SetHTTPHeader(ctx, name, value); });
}

}  // extern "C"
