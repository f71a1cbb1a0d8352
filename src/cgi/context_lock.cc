// Lock helpers (flock on a lock file) and response header lines.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "platform/vlibc.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kHeaderHashSize = 128;
constexpr int kAttemptMs = 100;

useconds_t AttemptSleepUs() {
#ifdef VELKCGI_TEST_BUILD
  // Test builds only: VELKCGI_LOCK_SLEEP_US shortens the pause between two
  // attempts, so tests of a held 60-second lock do not wait a minute.
  if (const char* v = secure_getenv("VELKCGI_LOCK_SLEEP_US"))
    return static_cast<useconds_t>(atol(v));
#endif
  return kAttemptMs * 1000;
}

// Lock files may sit in shared directories ("/tmp"): a link or FIFO planted
// there must not make us create, block on or lock another file. Only a
// regular file owned by us (or by root, whom no local user can impersonate)
// is used.
int OpenLockFile(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" {

VELKCGI_EXPORT int VelkCgiBeginCriticalSection(const char* path, int timeoutMs) {
  if (path == nullptr || timeoutMs < 0) return -2;
  int fd = OpenLockFile(path);
  if (fd < 0) return -2;
  int attempts = timeoutMs / kAttemptMs + 1;
  useconds_t pause = AttemptSleepUs();
  for (int i = 0; i < attempts; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    usleep(pause);
  }
  close(fd);
  return -1;
}

VELKCGI_EXPORT int VelkCgiEndCriticalSection(int fd) {
  if (fd < 0) return -1;
  return close(fd);
}

VELKCGI_EXPORT int VelkCgiSetHTTPHeader(CgiContext* ctx, const char* name, const char* value) {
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

}  // extern "C"
