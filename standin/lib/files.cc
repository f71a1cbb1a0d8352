// File helpers of the core utility library.
//
// VLIBCFileTouch creates a missing file with mode 0600 and never follows a
// symbolic link or blocks on a FIFO (the markers it is used for live in
// shared directories). VLIBCFileUTime's which: 1 access time, 2
// modification time, anything else both; when 0 means now. VLIBCFileStat
// knows request 8: the status-change time (the closest Linux keeps to a
// creation time) as decimal seconds, written into buf (at least 32 bytes).
// VLIBCSysRemove removes a file or an empty directory; a path that is
// already gone counts as removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vlibc.h"

namespace {
int SetErr(int code, int line) {
  VLIBCErrSetEx(code, __FILE__, line);
  return -1;
}
}  // namespace

extern "C" {

int VLIBCFileExist(const char* path) {
  if (path == nullptr) return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  struct stat st;
  if (stat(path, &st) == 0) return 1;
  if (errno == ENOENT || errno == ENOTDIR) return 0;
  return SetErr(VLIBC_ERR_OPEN, __LINE__);
}

int VLIBCFileTouch(const char* path) {
  if (path == nullptr) return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return SetErr(VLIBC_ERR_OPEN, __LINE__);
  int rc = futimens(fd, nullptr);
  int saved = errno;
  close(fd);
  if (rc != 0) {
    errno = saved;
    return SetErr(VLIBC_ERR_WRITE, __LINE__);
  }
  return 1;
}

int VLIBCFileUTime(const char* path, int which, time_t when) {
  if (path == nullptr) return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  struct timespec t;
  if (when == 0) {
    t.tv_sec = 0;
    t.tv_nsec = UTIME_NOW;
  } else {
    t.tv_sec = when;
    t.tv_nsec = 0;
  }
  struct timespec omit = {0, UTIME_OMIT};
  struct timespec times[2] = {t, t};
  if (which == 1) times[1] = omit;
  if (which == 2) times[0] = omit;
  if (utimensat(AT_FDCWD, path, times, 0) != 0) return SetErr(VLIBC_ERR_WRITE, __LINE__);
  return 1;
}

int VLIBCFileStat(const char* path, int request, char* buf) {
  if (path == nullptr || buf == nullptr || request != 8)
    return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  struct stat st;
  if (stat(path, &st) != 0) return SetErr(VLIBC_ERR_OPEN, __LINE__);
  snprintf(buf, 32, "%lld", static_cast<long long>(st.st_ctime));
  return 1;
}

int VLIBCSysRename(const char* oldPath, const char* newPath) {
  if (oldPath == nullptr || newPath == nullptr) return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  if (rename(oldPath, newPath) != 0) return SetErr(VLIBC_ERR_RENAME, __LINE__);
  return 0;
}

int VLIBCSysRemove(const char* path) {
  if (path == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return 1;
  }
  if (remove(path) != 0 && errno != ENOENT) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return 1;
  }
  return 0;
}

}  // extern "C"
