// The sweep marker "/tmp/.sess.timeout.check": its access time is the time
// of the last sweep of the session store, so that only about one request a
// minute, across all processes, reads and filters the whole store.
//
// The marker lives in a directory every local user may write. It is opened
// without following links and without blocking (a FIFO must not hold up a
// request), and only a regular file of our own counts; anything else that
// holds the name is removed (in a sticky directory that unlinks the entry,
// never what a link points at) and the marker made anew, owner-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "auth/auth_internal.h"
#include "common/paths.h"
#include "session/session_internal.h"

namespace velk {
namespace {

constexpr time_t kSweepInterval = 60;

int CreateMarker(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Someone else's file, a link or a FIFO: not our marker.
    unlink(path.c_str());
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd >= 0) fchmod(fd, 0600);
  return fd;
}

}  // namespace

bool SweepDue() {
  const std::string path = Fixed(path::kSweepMarker);
  int fd = OpenTrusted(path.c_str());
  if (fd >= 0) {
    struct stat st;
    time_t now = time(nullptr);
    if (fstat(fd, &st) == 0) {
      time_t d = now > st.st_atime ? now - st.st_atime : st.st_atime - now;
      if (d <= kSweepInterval) {
        close(fd);
        return false;
      }
    }
    // Only the access time is ours to move; the modification time stays.
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    futimens(fd, times);
    close(fd);
    return true;
  }
  fd = CreateMarker(path);
  if (fd >= 0) close(fd);
  return true;
}

void RemoveSweepMarker() {
  const std::string path = Fixed(path::kSweepMarker);
  unlink(path.c_str());
}

}  // namespace velk
