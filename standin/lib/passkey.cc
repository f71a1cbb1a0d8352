// Users' passkeys: one file a user in "/usr/velk/etc/private/passkey/",
// owner-only, its first line the user's handle and the rest the
// credentials' text, replaced through a temporary file, fsync and rename
// (and the folder's fsync, unless the change may be lost in a crash).
// Beside it, for each credential that signed in, empty files named by a
// hash of the credential id: ".used.USER.HASH", whose modification time is
// the credential's last sign-in, and ".count.USER.HASH", whose
// modification time (in seconds) is the last signature counter noted. A
// file's time is changed whole or not at all, so a crash can lose a note
// but never tear one. A change of a user's credentials holds an flock of
// ".lock.USER" from its read to its write; the lock file is never removed
// (a removed one would let a second holder in on a new file).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/lock.h"
#include "standin_root.h"
#include "velk_passkey.h"
#include "vlibc.h"

namespace {

constexpr const char* kDir = "/usr/velk/etc/private/passkey/";

// A user name names a file of the folder: not empty, no '/', no leading '.'
// (the temporary files start with one).
bool FileOf(const char* user, std::string* path) {
  if (user == nullptr || *user == '\0' || *user == '.' || strchr(user, '/') != nullptr ||
      strlen(user) > 255) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return false;
  }
  *path = standin::Path(kDir) + user;
  return true;
}

bool ReadAll(int fd, std::string* out) {
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// The file's text, or false (errno ENOENT when there is none).
bool ReadFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, out);
  close(fd);
  return ok;
}

bool MakeDir(const std::string& dir) {
  std::string partial;
  for (size_t at = 1; at != std::string::npos;) {
    at = dir.find('/', at + 1);
    partial = dir.substr(0, at);
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The file whose time is the last sign-in (kind "used") or the counter
// (kind "count") of user's credential id: named by a hash of the id
// (FNV-1a, 64 bits), as an id may be longer than a file name.
bool UseOf(const char* user, const char* id, const char* kind, std::string* path) {
  if (id == nullptr || *id == '\0' || !FileOf(user, path)) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return false;
  }
  uint64_t h = 14695981039346656037ull;
  for (const char* c = id; *c != '\0'; ++c)
    h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  *path = standin::Path(kDir) + "." + kind + "." + user + "." + hex;
  return true;
}

// Sets the times of the file at path (made empty and owner-only when it
// is not there) to times (nullptr: now).
bool Touch(const std::string& path, const struct timespec* times) {
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = times == nullptr || futimens(fd, times) == 0;
  close(fd);
  return ok;
}

// Removes the last-use files of all of user's credentials.
void ForgetUses(const char* user) {
  std::string dir = standin::Path(kDir);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string used = std::string(".used.") + user + ".";
  const std::string count = std::string(".count.") + user + ".";
  while (struct dirent* e = readdir(d)) {
    // a prefix and exactly the 16 digits of a hash: not another user's
    // whose name starts with this one's and a dot
    for (const std::string& prefix : {used, count}) {
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
          strlen(e->d_name) == prefix.size() + 16 &&
          strchr(e->d_name + prefix.size(), '.') == nullptr)
        unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

// Replaces the file at path by text through a temporary file of the
// folder, synced, and a rename; with syncDir the folder is synced after
// it. 0 or -1 (the error state set).
int Replace(const std::string& path, const std::string& text, bool syncDir) {
  std::string dir = standin::Path(kDir);
  dir.pop_back();
  std::string tmp = dir + "/.tmp." + std::to_string(getpid());
  unlink(tmp.c_str());
  const int how = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(tmp.c_str(), how, 0600);
  if (fd < 0 && errno == ENOENT && MakeDir(dir)) fd = open(tmp.c_str(), how, 0600);
  if (fd < 0) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    VLIBCErrSetEx(ok ? VLIBC_ERR_RENAME : VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  if (syncDir) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int VELKPasskeyRead(const char* user, char** text) {
  std::string path, all;
  if (text == nullptr || !FileOf(user, &path)) return -1;
  *text = nullptr;
  if (!ReadFile(path, &all)) {
    if (errno == ENOENT) return 0;
    VLIBCErrSetEx(VLIBC_ERR_READ, __FILE__, __LINE__);
    return -1;
  }
  size_t nl = all.find('\n');
  std::string body = nl == std::string::npos ? std::string() : all.substr(nl + 1);
  if (body.empty()) return 0;
  *text = strdup(body.c_str());
  if (*text == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

int VELKPasskeyWrite(const char* user, const char* handle, const char* text) {
  return VELKPasskeyWriteEx(user, handle, text, 0);
}

int VELKPasskeyWriteEx(const char* user, const char* handle, const char* text, int flags) {
  std::string path;
  if (handle == nullptr || text == nullptr || strchr(handle, '\n') != nullptr ||
      (flags & ~VELK_PASSKEY_WRITE_LOSSY) != 0 || !FileOf(user, &path)) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  if (*text == '\0') {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
      return -1;
    }
    ForgetUses(user);
    return 0;
  }
  // The text is synced before the rename, so that a crash leaves the old
  // text or the new one, never an empty or partial file; the folder's sync
  // only makes the rename itself survive one.
  return Replace(path, std::string(handle) + "\n" + text, (flags & VELK_PASSKEY_WRITE_LOSSY) == 0);
}

int VELKPasskeyNoteUse(const char* user, const char* id, unsigned long counter) {
  std::string used, count;
  if (!UseOf(user, id, "used", &used) || !UseOf(user, id, "count", &count)) return -1;
  // Only the files' times change, which nothing can tear; nothing is
  // synced: a crash may cost the time of the last sign-in and bring an
  // earlier counter back, nothing else. The counter is read back, so that
  // a file system that cannot keep such a time makes this fail (and the
  // caller write the counter with the credentials).
  if (counter > 0xffffffffUL || !Touch(used, nullptr)) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  if (counter == 0) return 0;
  const struct timespec times[2] = {{static_cast<time_t>(counter), 0},
                                    {static_cast<time_t>(counter), 0}};
  struct stat st {};
  if (!Touch(count, times) || lstat(count.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_mtim.tv_sec != static_cast<time_t>(counter)) {
    unlink(count.c_str());
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

int VELKPasskeyLastUse(const char* user, const char* id, long long* when, unsigned long* counter) {
  std::string used, count;
  if (when == nullptr || counter == nullptr || !UseOf(user, id, "used", &used) ||
      !UseOf(user, id, "count", &count))
    return -1;
  *when = 0;
  *counter = 0;
  struct stat st {};
  if (lstat(used.c_str(), &st) == 0 && S_ISREG(st.st_mode)) *when = st.st_mtime;
  if (lstat(count.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime > 0 &&
      st.st_mtime <= 0xffffffffLL)
    *counter = static_cast<unsigned long>(st.st_mtime);
  return 0;
}

int VELKPasskeyForgetUse(const char* user, const char* id) {
  std::string used, count;
  if (!UseOf(user, id, "used", &used) || !UseOf(user, id, "count", &count)) return -1;
  if ((unlink(used.c_str()) != 0 && errno != ENOENT) ||
      (unlink(count.c_str()) != 0 && errno != ENOENT)) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

int VELKPasskeyLock(const char* user) {
  std::string path;
  if (!FileOf(user, &path)) return -1;
  std::string dir = standin::Path(kDir);
  const std::string lock = dir + ".lock." + user;
  // Owner-only, in the owner-only folder, never through a link: no other
  // local user can open it, so none can hold it to keep changes out.
  velk::UniqueFd fd = velk::OpenLockFile(lock.c_str(), velk::LockOwner::kSelfOnly);
  if (!fd && errno == ENOENT && MakeDir(dir.substr(0, dir.size() - 1)))
    fd = velk::OpenLockFile(lock.c_str(), velk::LockOwner::kSelfOnly);
  if (!fd) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
      return -1;
    }
  }
  return fd.release();
}

void VELKPasskeyUnlock(int lock) {
  if (lock >= 0) close(lock);
}

int VELKPasskeyFindHandle(const char* handle, char* buf, int size) {
  if (handle == nullptr || *handle == '\0' || buf == nullptr || size < 1) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::string dir = standin::Path(kDir);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno == ENOENT ? 1 : -1;
  int result = 1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string all;
    if (!ReadFile(dir + e->d_name, &all)) continue;
    if (all.compare(0, all.find('\n'), handle) != 0) continue;
    if (strlen(e->d_name) >= static_cast<size_t>(size)) {
      VLIBCErrSetEx(VLIBC_ERR_BUFFER_TOO_SMALL, __FILE__, __LINE__);
      result = -1;
    } else {
      snprintf(buf, static_cast<size_t>(size), "%s", e->d_name);
      result = 0;
    }
    break;
  }
  closedir(d);
  return result;
}

}  // extern "C"
