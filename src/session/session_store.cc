// The session store's files: the session file path, lookups by exact
// identifier, access-time paths and the atomic rewrite.
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/log.h"
#include "platform/vlibc.h"
#include "session/session_internal.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "login";

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

bool IsSidChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string DirOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

namespace velk {

bool IsValidSid(const char* sid) {
  if (sid == nullptr) return false;
  size_t n = strnlen(sid, kMaxSidLen + 1);
  if (n == 0 || n > kMaxSidLen) return false;
  if (strcmp(sid, ".") == 0 || strcmp(sid, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!IsSidChar(static_cast<unsigned char>(sid[i]))) return false;
  }
  return true;
}

bool ReadStoreLine(FILE* f, std::string* line, bool* overlong) {
  line->clear();
  int c;
  bool any = false;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Past the limit the text no longer matters, only where the line ends.
    if (line->size() <= kMaxRecordLen) line->push_back(static_cast<char>(c));
  }
  if (!any) return false;
  if (overlong != nullptr) *overlong = line->size() > kMaxRecordLen;
  return true;
}

json_object* FindRecordBySid(const char* sessFile, const char* sid) {
  if (sessFile == nullptr || !IsValidSid(sid)) return nullptr;
  std::unique_ptr<FILE, FileCloser> f(fopen(sessFile, "re"));
  if (!f) return nullptr;
  // The quoted identifier finds candidate lines fast; only a parsed "id"
  // that equals it makes the record, so a user named like an identifier, or
  // an identifier inside another value, finds nothing.
  std::string quoted = "\"" + std::string(sid) + "\"";
  std::string line;
  bool overlong = false;
  while (ReadStoreLine(f.get(), &line, &overlong)) {
    if (overlong || line.find(quoted) == std::string::npos) continue;
    json_object* record = ParseRecordStrict(line);
    const char* id = RecordSid(record);
    if (id != nullptr && strcmp(id, sid) == 0) return record;
    json_object_put(record);
  }
  return nullptr;
}

std::string AccessTimePath(const char* dir, const char* sid) {
  if (dir == nullptr || !IsValidSid(sid)) return std::string();
  std::string path(dir);
  path.push_back('/');
  path.append(sid);
  return path;
}

int ReplaceFileAtomically(const char* path, const char* tmpPath, std::string_view content) {
  // A stale temporary file (or whatever a link there points to) is never
  // written through: remove the name and create it anew, owner-only.
  if (unlink(tmpPath) != 0 && errno != ENOENT) return 1;
  int fd = open(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, content) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    int saved = errno;
    unlink(tmpPath);
    errno = saved;
    return 2;
  }
  if (rename(tmpPath, path) != 0) {
    int saved = errno;
    unlink(tmpPath);
    errno = saved;
    return 3;
  }
  // The rename is durable only once the directory entry is on disk.
  int dfd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

int OpenTrusted(const char* path, int flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ELOOP) errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  // Regular files never block; reads and writes go back to blocking.
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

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

extern "C" {

int VelkCgiGetSessPath(CgiContext* ctx, char* buf, int size) {
  if (ctx == nullptr || buf == nullptr || size < 1 || ctx->szSessFile == nullptr) return -1;
  if (snprintf(buf, static_cast<size_t>(size), "%s", ctx->szSessFile) < 0) return -1;
  return 0;
}

int VelkCgiUpdateSessionFile(CgiContext* ctx, VLIBC_SZLIST* lines) {
  if (ctx == nullptr || lines == nullptr || ctx->szSessFile == nullptr ||
      ctx->szTmpFile == nullptr) {
    velk::LogError("%s:%d Bad parameter.", kSrc, __LINE__);
    return 0;
  }
  std::string content;
  for (int i = 0; i < lines->nItem; ++i) {
    if (lines->pszItem[i] != nullptr) content.append(lines->pszItem[i]);
  }
  switch (velk::ReplaceFileAtomically(ctx->szSessFile, ctx->szTmpFile, content)) {
    case 0:
      break;
    case 1:
      VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
      velk::LogError("%s:%d file open error", kSrc, __LINE__);
      return 0;
    case 2:
      velk::LogError("%s:%d file write error", kSrc, __LINE__);
      return 0;
    default:
      // The old store stays in place; report it, so that the caller (the
      // sweep) tries again instead of believing the store was cleaned.
      velk::LogError("%s:%d VLIBCSysRename fail[%m]", kSrc, __LINE__);
      return 0;
  }
  if (chmod(ctx->szSessFile, 0600) != 0) {
    velk::LogError("%s:%d current.users chmod failed. errno=[0x%04X]", kSrc, __LINE__, errno);
  }
  return 1;
}

}  // extern "C"
