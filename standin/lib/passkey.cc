// Users' passkeys: one file a user in "/usr/velk/etc/private/passkey/",
// owner-only, its first line the user's handle and the rest the
// credentials' text, replaced through a temporary file, fsync and rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  std::string path;
  if (handle == nullptr || text == nullptr || strchr(handle, '\n') != nullptr ||
      !FileOf(user, &path)) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  if (*text == '\0') {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      VLIBCErrSetEx(VLIBC_ERR_WRITE, __FILE__, __LINE__);
      return -1;
    }
    return 0;
  }
  std::string dir = standin::Path(kDir);
  dir.pop_back();
  if (!MakeDir(dir)) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  std::string tmp = dir + "/.tmp." + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return -1;
  }
  std::string all = std::string(handle) + "\n" + text;
  size_t done = 0;
  while (done < all.size()) {
    ssize_t n = write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == all.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    VLIBCErrSetEx(ok ? VLIBC_ERR_RENAME : VLIBC_ERR_WRITE, __FILE__, __LINE__);
    return -1;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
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
