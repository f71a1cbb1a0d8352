// Files in directories others can write, and files replaced whole: the
// trusted open, the atomic replacement, the directory sync, and the
// comparison of secrets.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The writer's buffer: a replacement goes to disk a block at a time.
constexpr size_t kBlock = 65536;

std::string DirOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

namespace velk {

namespace {

int OpenTrustedFile(const char* path, int flags, uid_t alsoOwner, struct stat* out) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd fd(open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    if (errno == ELOOP) errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != alsoOwner && st.st_uid != geteuid())) {  // alsoOwner is mostly us
    fd.reset();
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK only kept the open itself from hanging on a FIFO or a device
  // planted under the name; on the regular file checked above it changes no
  // read or write, so it is left on rather than cleared with two fcntl.
  if (out != nullptr) *out = st;
  return fd.release();
}

}  // namespace

int OpenTrustedOf(const char* path, int flags, uid_t alsoOwner) {
  return OpenTrustedFile(path, flags, alsoOwner, nullptr);
}

int OpenTrustedStat(const char* path, struct stat* st) {
  const uid_t me = geteuid();
  return OpenTrustedFile(path, 0, me, st);
}

AtomicWriter::~AtomicWriter() {
  // The name is removed only while it still names this writer's file: a
  // writer given up late must not remove the one another has made since.
  if (fd_) {
    if (Intact()) unlink(tmp_.c_str());
    fd_.reset();
  }
}

bool AtomicWriter::Open(const char* tmpPath) {
  tmp_ = tmpPath;
  // A stale temporary file (or whatever a link there points to) is never
  // written through: remove the name and create it anew, owner-only.
  if (unlink(tmpPath) != 0 && errno != ENOENT) return false;
  fd_.reset(open(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) return false;
  if (fchmod(fd_.get(), 0600) != 0) failed_ = true;
  return !failed_;
}

bool AtomicWriter::Flush() {
  if (!failed_ && !buf_.empty() && !WriteAll(fd_.get(), buf_)) failed_ = true;
  buf_.clear();
  return !failed_;
}

bool AtomicWriter::Write(std::string_view data) {
  if (failed_ || !fd_) return false;
  dirty_ = true;
  if (buf_.size() + data.size() > kBlock && !Flush()) return false;
  if (data.size() >= kBlock) {
    if (!WriteAll(fd_.get(), data)) failed_ = true;
    return !failed_;
  }
  buf_.append(data);
  return true;
}

bool AtomicWriter::Sync() {
  if (!fd_ || !Flush() || fsync(fd_.get()) != 0) failed_ = true;
  dirty_ = false;
  return !failed_;
}

bool AtomicWriter::Intact() const {
  struct stat mine, named;
  return fd_ && fstat(fd_.get(), &mine) == 0 && lstat(tmp_.c_str(), &named) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

void SyncDirectoryOf(const char* path) {
  UniqueFd dir(open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
}

int AtomicWriter::Commit(const char* path, bool syncDir) {
  if (!fd_) return 2;
  bool ok = !failed_ && (!dirty_ || Sync());
  if (fd_.Close() != 0) ok = false;
  if (!ok) {
    int saved = errno;
    unlink(tmp_.c_str());
    errno = saved;
    return 2;
  }
  if (rename(tmp_.c_str(), path) != 0) {
    int saved = errno;
    unlink(tmp_.c_str());
    errno = saved;
    return 3;
  }
  // The rename is durable only once the directory entry is on disk.
  if (syncDir) SyncDirectoryOf(path);
  return 0;
}

int OpenTrusted(const char* path, int flags) { return OpenTrustedOf(path, flags, geteuid()); }

bool ConstantTimeEqual(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  size_t la = strlen(a);
  size_t lb = strlen(b);
  unsigned char diff = la == lb ? 0 : 1;
  // Walk the longer text whole so the time depends on the lengths only.
  size_t n = la > lb ? la : lb;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(ca ^ cb);
  }
  return diff == 0;
}

}  // namespace velk
