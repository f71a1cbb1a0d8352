// The target file of a copy and its folder (target_file.h).
#include "upload/target_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "velkcgi/platform/vlibc.h"

namespace velk {
namespace upload {

// ---- the folder --------------------------------------------------------------

namespace {

int WalkNoLinks(const char* dir) {
  UniqueFd cur(open(dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return -1;
  const char* p = dir;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    const std::string comp(p, static_cast<size_t>(end - p));
    p = end;
    if (comp.empty() || comp == ".") continue;
    int fd = openat(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link opened with O_DIRECTORY | O_NOFOLLOW fails as "no directory":
      // say what it is.
      struct stat st;
      if (errno == ENOTDIR && fstatat(cur.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        errno = ELOOP;
      return -1;
    }
    cur.reset(fd);
  }
  return openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int OpenFolderNoLinks(const char* dir, bool walk) {
  if (dir == nullptr || *dir == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (!walk) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, dir, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: a kernel before 5.6; EPERM: a system-call filter that does
    // not know openat2 yet.
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return WalkNoLinks(dir);
}

bool RandomTempName(std::string* name) {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  char text[32];
  int n = snprintf(text, sizeof text, "upload_tmp.");
  for (unsigned char b : bytes)
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02x", b);
  *name = text;
  return true;
}

// ---- the target --------------------------------------------------------------

TargetFile::~TargetFile() {
  switch (state_) {
    case State::kTempName:
      RemoveIfOurs(temp_);
      break;
    case State::kNamed:
      RemoveIfOurs(base_);
      break;
    case State::kForeign: {
      // Nothing of it was opened here: at least only a regular file goes,
      // and only from this folder.
      struct stat st;
      if (fstatat(dir_.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(dir_.get(), base_.c_str(), 0);
      break;
    }
    default:
      break;
  }
}

bool SplitPath(const std::string& path, std::string* folder, std::string* base) {
  size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base->empty() || *base == "." || *base == "..") {
    errno = EISDIR;
    return false;
  }
  return true;
}

bool TargetFile::OpenFolder() {
  if (dir_) return true;
  std::string folder;
  if (!SplitPath(path_, &folder, &base_)) return false;
  dir_.reset(OpenFolderNoLinks(folder.c_str()));
  return dir_.valid();
}

int TargetFile::StatName(struct stat* st) {
  if (!OpenFolder()) return -1;
  return fstatat(dir_.get(), base_.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int TargetFile::Open(bool append) {
  if (!OpenFolder()) return -1;
  if (!append) return OpenNew();
  // A slice file is appended to only when it is a regular file of this
  // user with no other name: a link, a device, another user's file or a
  // second name (hard link) for a file elsewhere planted under the slice
  // name would receive the upload instead.
  UniqueFd fd(
      openat(dir_.get(), base_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd || fstat(fd.get(), &opened_) != 0) return -1;
  if (!S_ISREG(opened_.st_mode) || opened_.st_uid != geteuid() || opened_.st_nlink != 1) {
    errno = EPERM;
    return -1;
  }
  fd_ = std::move(fd);
  state_ = State::kNamed;
  return fd_.get();
}

int TargetFile::OpenNew() {
  // The name is the caller's: what it held goes (the file exists
  // afterwards only when this copy succeeds), but only its entry in this
  // folder, never what a link there points to. A folder under the name
  // would only fail at the very end.
  struct stat st;
  if (fstatat(dir_.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    unlinkat(dir_.get(), base_.c_str(), 0);
  }
  // Mode 0666 under the process's file-creation mask: an upload is data,
  // never a program, and the caller's mask decides who else may write it.
  if (how_ == NewFile::kUnnamedFirst) {
    // Without a name until it is complete: a copy killed on the way
    // leaves nothing behind.
    fd_.reset(openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (fd_) {
      fstat(fd_.get(), &opened_);
      state_ = State::kUnnamed;
      return fd_.get();
    }
    if (errno != EOPNOTSUPP && errno != EISDIR) return -1;
  }
  // A file system without unnamed files: a random name of our own, which
  // a killed copy leaves for the sweep of a later upload into this folder.
  size_t slash = path_.rfind('/');
  SweepStaleTemporaries(dir_.get(), slash == std::string::npos ? "." : path_.substr(0, slash));
  for (int tries = 0; tries < 8; ++tries) {
    if (!RandomTempName(&temp_)) return -1;
    fd_.reset(openat(dir_.get(), temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666));
    if (fd_) {
      fstat(fd_.get(), &opened_);
      state_ = State::kTempName;
      return fd_.get();
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

namespace {

// Gives the open file fd the name `name` in the folder dirfd.
int LinkAs(int fd, int dirfd, const char* name) {
  char self[64];
  snprintf(self, sizeof self, "%s%d", path::kProcSelfFd, fd);
  if (linkat(AT_FDCWD, self, dirfd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc (a chroot, say) the file is linked by its descriptor.
  if (errno != ENOENT) return -1;
  return linkat(fd, "", dirfd, name, AT_EMPTY_PATH);
}

}  // namespace

bool TargetFile::Publish() {
  if (state_ == State::kUnnamed) {
    if (LinkAs(fd_.get(), dir_.get(), base_.c_str()) == 0) {
      state_ = State::kNamed;
      return true;
    }
    if (errno != EEXIST) return false;
    // The name is taken (the caller's file being replaced): the new file
    // takes a name of its own and then that name's place, in one step.
    for (int tries = 0;; ++tries) {
      if (tries == 8 || !RandomTempName(&temp_)) return false;
      if (LinkAs(fd_.get(), dir_.get(), temp_.c_str()) == 0) break;
      if (errno != EEXIST) return false;
    }
    state_ = State::kTempName;
  }
  if (state_ != State::kTempName) return true;
  if (renameat(dir_.get(), temp_.c_str(), dir_.get(), base_.c_str()) != 0) return false;
  temp_.clear();
  state_ = State::kNamed;
  return true;
}

void TargetFile::RemoveIfOurs(const std::string& name) {
  struct stat st;
  if (!dir_ || fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev != opened_.st_dev || st.st_ino != opened_.st_ino) {
    LogError("%s:%d left %s in place (%s): no longer the file this upload wrote", kSrc, __LINE__,
             name.c_str(), path_.c_str());
    return;
  }
  unlinkat(dir_.get(), name.c_str(), 0);
}

bool TargetFile::Sync(UploadStatus* status) {
  if (!SyncFile(fd_.get(), path_.c_str(), status)) return false;
  synced_ = true;
  return true;
}

bool TargetFile::Commit(UploadStatus* status) {
  if (state_ != State::kUnnamed && state_ != State::kTempName && state_ != State::kNamed)
    return true;
  if (!synced_ && !Sync(status)) return false;
  if (!Publish()) {
    int err = errno;
    status->code = CodeForOpen(err);
    LogError("%s:%d failed to link path=%s, errno=%s(%d)", kSrc, __LINE__, path_.c_str(),
             strerror(err), err);
    return false;
  }
  // The new name lives in the folder: without this a power cut can leave
  // a synced file that no name reaches.
  if (fsync(dir_.get()) != 0) {
    int err = errno;
    // Some file systems cannot sync a directory; their entries are written
    // with the file.
    if (err == EINVAL || err == EROFS) return true;
    status->code = CodeForSync(err);
    LogError("%s:%d failed to fsync the folder of path=%s, errno=%s(%d)", kSrc, __LINE__,
             path_.c_str(), strerror(err), err);
    return false;
  }
  return true;
}

bool TargetFile::ForeignFill(bool append) {
  if (!OpenFolder()) return false;
  if (!append) unlinkat(dir_.get(), base_.c_str(), 0);
  state_ = State::kForeign;
  return true;
}

bool TargetFile::Note(StoredName* stored, const StoredName* sibling) const {
  struct stat mine, theirs;
  if (sibling != nullptr && sibling->dir_ && fstat(dir_.get(), &mine) == 0 &&
      fstat(sibling->dir_->get(), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
      mine.st_ino == theirs.st_ino) {
    stored->dir_ = sibling->dir_;
  } else {
    auto own = std::make_shared<UniqueFd>(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (!*own) return false;
    stored->dir_ = std::move(own);
  }
  stored->path_ = path_;
  stored->base_ = base_;
  stored->noted_ = opened_;
  return true;
}

void StoredName::Remove() const {
  struct stat st;
  if (!dir_ || fstatat(dir_->get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != noted_.st_dev || st.st_ino != noted_.st_ino) {
    LogError("%s:%d left %s: no longer the file stored", kSrc, __LINE__, path_.c_str());
    return;
  }
  unlinkat(dir_->get(), base_.c_str(), 0);
}

std::string TargetPath(const char* path) {
  const char* slice = SliceTarget();
  char target[4096];
  snprintf(target, sizeof target, "%s", slice != nullptr ? slice : path);
  return target;
}

bool SyncFile(int fd, const char* path, UploadStatus* status) {
  if (fsync(fd) == 0) return true;
  int err = errno;
  status->code = CodeForSync(err);
  LogError("%s:%d failed to fsync, path=%s, errno=%s(%d)", kSrc, __LINE__, path, strerror(err),
           err);
  return false;
}

// ---- stale temporaries -------------------------------------------------------

namespace {

long StaleHours() {
  char value[32] = "";
  std::string conf = Fixed(path::kVelkInfoConf);
  if (VLIBCFileGetKeyValue(conf.c_str(), "upload_tmp_max_hours", value, sizeof value, 0) > 0) {
    char* end = nullptr;
    long h = strtol(value, &end, 10);
    if (end != value && *end == '\0' && h >= 0) return h;
  }
  return 24;
}

}  // namespace

void SweepStaleTemporaries(int dirfd, const std::string& dir) {
  static std::string swept;  // the folder swept last (once per process)
  if (dirfd < 0 || swept == dir) return;
  swept = dir;
  const long hours = StaleHours();
  if (hours == 0) return;
  int own = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return;
  DIR* d = fdopendir(own);
  if (d == nullptr) {
    close(own);
    return;
  }
  const time_t limit = time(nullptr) - static_cast<time_t>(hours) * 3600;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "upload_tmp.", 11) != 0) continue;
    struct stat st;
    if (fstatat(own, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only what this user's uploads leave: regular files, never links.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_mtime >= limit) continue;
    unlinkat(own, e->d_name, 0);
  }
  closedir(d);
}

}  // namespace upload
}  // namespace velk
