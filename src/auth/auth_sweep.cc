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
#include <cstring>
#include <ctime>
#include <string>

#include "auth/auth_internal.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/raii.h"
#include "session/session_internal.h"

namespace velk {
namespace {

constexpr time_t kSweepInterval = 60;

// Logs that the marker cannot be made, once per sweep interval across the
// processes: the time of the last report is kept in a file of the session
// directory, which only we may write.
void ReportNoMarker(const std::string& marker) {
  const int saved = errno;
  const std::string stamp = Fixed(path::kSweepRefusedStamp);
  UniqueFd fd(open(stamp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st;
  if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    time_t now = time(nullptr);
    time_t d = now > st.st_mtime ? now - st.st_mtime : st.st_mtime - now;
    if (d <= kSweepInterval) return;
  }
  LogError("velkcgi: the sweep marker %s cannot be made (%s): expired sessions are not swept",
           marker.c_str(), strerror(saved));
  if (fd && ftruncate(fd.get(), 0) == 0) {
    WriteAll(fd.get(), "1\n");
    futimens(fd.get(), nullptr);
  }
}

}  // namespace

bool SweepDue() {
  const std::string path = Fixed(path::kSweepMarker);
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st;
    int fd = OpenTrustedStat(path.c_str(), &st);
    if (fd >= 0) {
      // The status is the one the open's check took of this same file.
      time_t now = time(nullptr);
      time_t d = now > st.st_atime ? now - st.st_atime : st.st_atime - now;
      if (d <= kSweepInterval) {
        close(fd);
        return false;
      }
      // Only the access time is ours to move; the modification time stays.
      const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
      futimens(fd, times);
      close(fd);
      return true;
    }
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);
      close(fd);
      return true;
    }
    if (errno != EEXIST) break;
    // The name is taken. Most often another request has just made the
    // marker, and the next look finds it ours and fresh. Found there twice
    // and still not ours (someone else's file, a link, a FIFO), it goes; in
    // a sticky directory that unlinks the entry, never what a link points at.
    if (attempt == 1) unlink(path.c_str());
  }
  // Without a marker every request would sweep the whole store: none does.
  ReportNoMarker(path);
  return false;
}

void RemoveSweepMarker() {
  const std::string path = Fixed(path::kSweepMarker);
  unlink(path.c_str());
}

}  // namespace velk
