// What the copies share: the errno-to-code tables, opening a target without
// following links, full writes, the trailer check and the name rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "upload/upload_internal.h"

namespace velk {
namespace upload {

int32_t g_consumed_bytes = 0;
int32_t g_tmp_sequence = 0;

int CodeForOpen(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return -1;
    case EBADF:
    case EINVAL:
    case EIO:
      return -4;
    case EROFS:
      return -3;
    case ENOSPC:
      return -2;
    case ENAMETOOLONG:
      return -10;
    default:
      return -9;
  }
}

int CodeForOpenNoTruncate(int err) { return err == EIO ? -9 : CodeForOpen(err); }

int CodeForWrite(int err) {
  switch (err) {
    case EBADF:
    case EINVAL:
    case EIO:
      return -4;
    case ENOSPC:
      return -2;
    case EDQUOT:
      return -11;
    case EFBIG:
      return -15;
    default:
      return -9;
  }
}

int CodeForRawWrite(int err) { return err == EFBIG ? -9 : CodeForWrite(err); }

int CodeForSync(int err) {
  switch (err) {
    case EBADF:
    case EINVAL:
    case EIO:
      return -4;
    case EROFS:
      return -3;
    default:
      return -9;
  }
}

int CodeForAccess(int err) {
  switch (err) {
    case EROFS:
      return -3;
    case ENOENT:
    case ENOTDIR:
      return -4;
    default:
      return -1;
  }
}

int OpenTarget(const char* path, bool append) {
  umask(0);
  if (append) return open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0777);
  // The directories we write into are often writable by other local users
  // (shares, /tmp): between the removal and the open, one of them could put
  // a symbolic link there and make this process (often root) overwrite a
  // file it points to. So the file is created anew, never through a link.
  unlink(path);
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
}

ssize_t WriteAll(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return static_cast<ssize_t>(done);
    }
    if (w == 0) {
      errno = 0;
      return static_cast<ssize_t>(done);
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

void WriteBehind::Wrote(int fd, size_t n) {
  constexpr uint64_t kStep = 8u << 20;
  written_ += n;
  if (written_ - done_ < kStep) return;
  // The bytes since the last hint end at the file position (also for a
  // slice file opened for appending).
  off_t end = lseek(fd, 0, SEEK_CUR);
  off_t len = static_cast<off_t>(written_ - done_);
  if (end >= len) sync_file_range(fd, end - len, len, SYNC_FILE_RANGE_WRITE);
  done_ = written_;
}

const char* FindDelimiter(const char* u, size_t len, const char* delim, size_t d) {
  if (d == 0 || len < d) return nullptr;
  // glibc's memmem skips by the needle's shape: binary data holds a line
  // feed every few hundred bytes, which a memchr on the first byte would
  // stop at each time.
  return static_cast<const char*>(memmem(u, len, delim, d));
}

bool FileEndsWith(int fd, uint64_t size, uint64_t written, const char* tail, size_t n) {
  if (n > size || n > written) return false;
  std::vector<char> buf(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf.data() + got, n - got, static_cast<off_t>(size - n + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return memcmp(buf.data(), tail, n) == 0;
}

namespace {
bool EndsInTmp(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && memcmp(name + n - 4, "_tmp", 4) == 0;
}
}  // namespace

// A program reads the stored file's path from "<form name>_tmp". A client
// that may name a field (or its file part) so could make the program read,
// move or delete a path of its choosing.
bool FieldNameAllowed(const char* name) { return !EndsInTmp(name); }

bool FileNameKeyAllowed(const char* name) {
  // "%s_tmp" is formatted into 128 bytes: a longer name would publish the
  // path under a cut key, which may be another field's name.
  return !EndsInTmp(name) && strlen(name) + 4 <= 127;
}

}  // namespace upload
}  // namespace velk
