// The system configuration lock of the core utility library.
//
// One lock for every process that reads or writes the system configuration:
// flock(2) on the lock file "/etc/velkinfo.conf.lock" (below the stand-in's
// root; created with mode 0600, links are not followed). Mode 0x805 takes it
// shared (reading), 0x806 exclusive (writing); timeoutSec is how long to
// keep trying (100 ms apart; 0: one try). A process holds at most one such
// lock; taking it again converts it; a child made by fork takes its own.
// VLIBCFileUnlock(0x800) releases it.
// Results: 0 when taken or released, negative when not.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "standin_root.h"
#include "vlibc.h"

namespace {
int g_fd = -1;
pid_t g_owner = 0;  // the process that opened g_fd
constexpr int kPollMs = 100;
}  // namespace

extern "C" {

int VLIBCFileLock(int mode, int timeoutSec) {
  int op;
  if (mode == VLIBC_FILE_LOCK_READ) {
    op = LOCK_SH;
  } else if (mode == VLIBC_FILE_LOCK_WRITE) {
    op = LOCK_EX;
  } else {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  if (timeoutSec < 0) timeoutSec = 0;
  if (g_fd >= 0 && g_owner != getpid()) {
    // Inherited over fork: the descriptor shares its lock with the parent,
    // so this process takes a lock of its own.
    close(g_fd);
    g_fd = -1;
  }
  if (g_fd < 0) {
    g_owner = getpid();
    std::string path = standin::Path("/etc/velkinfo.conf.lock");
    g_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (g_fd < 0) {
      VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
      return -1;
    }
  }
  long tries = static_cast<long>(timeoutSec) * 1000 / kPollMs + 1;
  for (long i = 0; i < tries; ++i) {
    if (flock(g_fd, op | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (i + 1 < tries) usleep(kPollMs * 1000);
  }
  VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
  return -1;
}

int VLIBCFileUnlock(int mode) {
  (void)mode;
  if (g_fd < 0) return 0;
  if (g_owner != getpid()) {  // the parent's lock: not ours to release
    close(g_fd);
    g_fd = -1;
    return 0;
  }
  flock(g_fd, LOCK_UN);
  close(g_fd);
  g_fd = -1;
  return 0;
}

}  // extern "C"
