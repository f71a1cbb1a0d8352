#include "identity/share_cache.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/platform_ptr.h"
#include "common/raii.h"
#include "velkcgi.h"
#include "velkcgi/platform/velk_share.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::identity {

// The time-out clean-up searches directory names for these stems, so a changed stem leaves files
// under the old one behind.
const ShareFamily kLdapFamily = {"cgi.ldap.validshare", false};
const ShareFamily kDomainFamily = {"cgi.domain.validshare", true};

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr size_t kPathLimit = 63;  // the platform's 64-byte path buffers
constexpr int kShareListSize = 512;

using ListPtr = velk::ListPtr;
using SharePtr = velk::SharePtr;
using FilePtr = velk::UniqueFile;

// The temporary file of one writer: created exclusively under a name of its
// own beside the cache, never through a link, and removed unless committed.
class TempCache {
 public:
  // Each random byte picks one character by its remainder: 200 % 62 is 14, which is "o". A name
  // already taken leads to a new draw, up to 16 in all; another error ends the loop at once with
  // fd_ still -1, which Stream reports as nullptr.
  explicit TempCache(const std::string& cache) {
    for (int tries = 0; tries < 16 && fd_ < 0; ++tries) {
      unsigned char rnd[6];
      if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) break;
      static const char kAlphabet[] =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      std::string name = cache + ".tmp.";
      for (unsigned char c : rnd) name.push_back(kAlphabet[c % 62]);
      fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0)
        path_ = name;
      else if (errno != EEXIST)
        break;
    }
    // Owner-only whatever the file-creation mask.
    if (fd_ >= 0 && fchmod(fd_, 0600) != 0) Discard();
  }
  ~TempCache() { Discard(); }
  TempCache(const TempCache&) = delete;
  TempCache& operator=(const TempCache&) = delete;

  // The stream to write to (owns the descriptor), nullptr when not opened.
  FILE* Stream() {
    // After fdopen succeeds the stream owns the descriptor, and closing both would close it twice.
    // Discard therefore looks at file_ first and at fd_ only without a stream.
    if (file_ == nullptr && fd_ >= 0) {
      file_ = fdopen(fd_, "w");
      if (file_ == nullptr) Discard();
    }
    return file_;
  }
  // Closes the file and renames it over the cache; false when either fails.
  bool Commit(const std::string& cache) {
    // The members are cleared first because fclose ends the stream even when it fails, and the
    // destructor must not close it again. path_ stays set until the rename has succeeded, so a
    // failure on the way still gets the file unlinked. fclose also writes out buffered lines, so a
    // full disk can show up here, before the old cache is replaced.
    FILE* f = file_;
    file_ = nullptr;
    fd_ = -1;
    if (f == nullptr || fclose(f) != 0) return false;
    if (VLIBCSysRename(path_.c_str(), cache.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  void Discard() {
    if (file_ != nullptr)
      fclose(file_);
    else if (fd_ >= 0)
      close(fd_);
    file_ = nullptr;
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }

  int fd_ = -1;
  FILE* file_ = nullptr;
  std::string path_;
};

void LogBadWrite(const ShareFamily& f, int line) {
  if (f.domain)
    LogError("%s(%s)(%d) bad parameter", kSrc, "VelkCgiDomValidShareWrite", line);
  else
    LogError("%s:%d Bad parameter", kSrc, line);
}

// Both branches report errno, so call this before anything that may change it.
void LogOpenFail(const ShareFamily& f, const char* func, int line, const std::string& path) {
  if (f.domain)
    LogError("%s(%s)(%d) open %s fail, error:%s", kSrc, func, line, path.c_str(), strerror(errno));
  else
    LogError("%s:%d Open %s fail, error:%m", kSrc, line, path.c_str());
}

bool IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes one line per share the user may use into out. False (logged) on
// any failure.
bool WriteShareLines(const ShareFamily& f, const char* user, const VLIBC_SZLIST* groups, FILE* out,
                     const std::string& cache) {
  ListPtr shares(VLIBCSzListAlloc(kShareListSize));
  // The enumeration takes the address of the pointer, so the owner lets go of the list and
  // afterwards takes back whatever raw holds, on failure too. A failed allocation shares the error
  // path through rc -1.
  VLIBC_SZLIST* raw = shares.release();
  int rc = raw == nullptr ? -1 : VELKShareEnum(&raw, VELK_SHARE_SELECT_CGI);
  shares.reset(raw);
  if (rc < 0) {
    if (f.domain)
      LogError("%s(%s)(%d) VELKShareEnum error", kSrc, "VelkCgiDomValidShareWrite", __LINE__);
    else
      LogError("%s:%d VELKShareEnum error. [0x%04X %s:%d]", kSrc, __LINE__, VLIBCErrGet(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return false;
  }
  for (int i = 0; i < shares->nItem; ++i) {
    const char* name = shares->pszItem[i];
    VELK_SHARE* share_raw = nullptr;
    // A share that cannot be read fails the whole build instead of being skipped: without its line
    // GetPrivilege would report 4, as for a share the user may not use.
    if (VELKShareGet(name, &share_raw) != 0) {
      VELKShareFree(share_raw);
      if (f.domain)
        LogError("%s(%s)(%d) VELKShareGet error", kSrc, "VelkCgiDomValidShareWrite", __LINE__);
      else
        LogError("%s:%d VELKShareGet [%s] error. [0x%04X %s:%d]", kSrc, __LINE__, name,
                 VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      return false;
    }
    SharePtr share(share_raw);
    VELK_SHARE_UGPRIV priv;
    memset(&priv, 0, sizeof priv);
    if (VELKShareUGPrivGet(user, share.get(), groups, &priv) < 0) {
      LogError("%s:%d VELKShareUGPrivGet failed. [%s] [%s] [0x%04X %s:%d]", kSrc, __LINE__, user,
               name, VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
      return false;
    }
    // Shares without access get no line at all. Of the remaining values, all but
    // VELK_SHARE_PRIV_RW are written as "ro".
    if (priv.priv == VELK_SHARE_PRIV_NONE || priv.priv == VELK_SHARE_PRIV_NA) continue;
    if (!IsDirectory(share->szPath)) continue;
    const char* word = priv.priv == VELK_SHARE_PRIV_RW ? "rw" : "ro";
    if (fprintf(out, "%s/%s\n", name, word) < 0) {
      LogError("%s:%d Write %s fail, error:%m", kSrc, __LINE__, cache.c_str());
      return false;
    }
  }
  return true;
}

// The first line of a cache: the identity of the share database it was
// computed from (device, inode, size, modification and change times to the
// nanosecond; "none" without a database) and the user it belongs to (hex,
// so that no name can end the line or look like a share line). A cache is
// used only while this line is still what it would be now, for this user:
// a privilege withdrawn within the second the cache was written is seen.
std::string CacheStamp(const char* user) {
  std::string out = "#share-db ";
  struct stat st;
  if (stat(Fixed(path::kShareDb).c_str(), &st) != 0) {
    out += "none";
  } else {
    char id[200];
    snprintf(id, sizeof id, "%llx:%llx %lld %lld.%09ld %lld.%09ld",
             static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    out += id;
  }
  out += " user ";
  static const char kHex[] = "0123456789abcdef";
  for (const char* p = user; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  out.push_back('\n');
  return out;
}

// Opens the cache when it is trusted and was computed from the share
// database as it is now, for user; positioned after its first line. nullptr
// with errno ENOENT when there is no such cache.
FilePtr OpenCurrentCache(const std::string& cache, const char* user) {
  int fd = OpenTrustedCache(cache);
  if (fd < 0) return nullptr;
  FilePtr in(fdopen(fd, "r"));
  if (in == nullptr) {
    close(fd);
    return nullptr;
  }
  std::string want = CacheStamp(user);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, in.get());
  bool current = n > 0 && std::string_view(line, static_cast<size_t>(n)) == want;
  free(line);
  if (!current) {
    errno = ENOENT;
    return nullptr;
  }
  return in;
}

}  // namespace

std::string CachePath(const ShareFamily& family, const char* key) {
  if (key == nullptr || key[0] == '\0' || strchr(key, '/') != nullptr) return std::string();
  std::string logical = std::string(path::kTmpDir) + "/" + family.stem + "." + key;
  // The limit applies before Fixed can add a test root. With "/tmp" the LDAP prefix takes 25
  // characters and leaves 38 for the key; the domain prefix takes 27 and leaves 36.
  if (logical.size() > kPathLimit) return std::string();
  return Fixed(logical);
}

int OpenTrustedCache(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the name must not stall the request.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW reports a link as ELOOP; as ENOENT it makes GetPrivilege build a new cache. Other
    // errors, such as EACCES, keep their errno and make it fail instead.
    if (errno == ELOOP) errno = ENOENT;
    return -1;
  }
  struct stat st;
  // The tests use the open descriptor, so they hold for the very file that is read later, even if
  // the name is replaced meanwhile. A cache written under another effective uid counts as missing.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    // Set after close, which may change errno.
    errno = ENOENT;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int WriteCache(const ShareFamily& f, const char* user, const char* key) {
  if (user == nullptr || key == nullptr) {
    LogBadWrite(f, __LINE__);
    return -1;
  }
  std::string cache = CachePath(f, key);
  if (cache.empty()) {
    LogBadWrite(f, __LINE__);
    return -1;
  }
  ListPtr groups(VLIBGroupInfoListGet(user, 1));
  if (groups == nullptr) {
    LogError("%s:%d Failed to get domain user group list.", kSrc, __LINE__);
    return -1;
  }
  // The database's identity is taken before the shares are read: a change
  // while they are read makes the cache stale at once.
  std::string stamp = CacheStamp(user);
  TempCache tmp(cache);
  FILE* out = tmp.Stream();
  if (out == nullptr) {
    LogOpenFail(f, "VelkCgiDomValidShareWrite", __LINE__, cache);
    return -1;
  }
  if (fputs(stamp.c_str(), out) < 0) {
    LogError("%s:%d Write %s fail, error:%m", kSrc, __LINE__, cache.c_str());
    return -1;
  }
  if (!WriteShareLines(f, user, groups.get(), out, cache)) return -1;
  if (!tmp.Commit(cache)) {
    LogError("%s:%d Write %s fail, error:%m", kSrc, __LINE__, cache.c_str());
    return -1;
  }
  return 0;
}

int GetPrivilege(const ShareFamily& f, const char* share, const char* user, const char* key,
                 int* priv) {
  static constexpr const char* kFunc = "VelkCgiDomGetPrivilege";
  std::string cache;
  if (share == nullptr || user == nullptr || key == nullptr || priv == nullptr ||
      (cache = CachePath(f, key)).empty()) {
    if (f.domain)
      LogError("%s(%d) bad parameter", kSrc, __LINE__);
    else
      LogError("%s:%d Bad parameter", kSrc, __LINE__);
    return -1;
  }
  FilePtr in = OpenCurrentCache(cache, user);
  if (in == nullptr && errno == ENOENT) {
    if (f.domain && VELKWinTestJoin(VELKWinADSJoined()) != 0) return -2;
    if (WriteCache(f, user, key) != 0) return -1;
    in = OpenCurrentCache(cache, user);
  }
  if (in == nullptr) {
    LogOpenFail(f, kFunc, __LINE__, cache);
    return -1;
  }

  // Whole lines, their line end included, are compared: share "A" does not
  // match the line of share "AB".
  std::string ro = std::string(share) + "/ro\n";
  std::string rw = std::string(share) + "/rw\n";
  *priv = 4;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, in.get())) > 0) {
    std::string_view got(line, static_cast<size_t>(n));
    if (got == ro) {
      *priv = 1;
      break;
    }
    if (got == rw) {
      *priv = 2;
      break;
    }
  }
  free(line);
  return 0;
}

// Does not compare the cache with the share database: GetPrivilege may still drop a file reported
// here as stale.
int CacheExists(const ShareFamily& f, const char* key) {
  std::string cache = CachePath(f, key);
  if (cache.empty()) return 0;
  int fd = OpenTrustedCache(cache);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int RemoveCache(const ShareFamily& f, const char* key) {
  std::string cache = CachePath(f, key);
  if (key == nullptr || cache.empty()) {
    LogError("%s(%d) bad parameter", kSrc, __LINE__);
    return -1;
  }
  // A cache already gone counts as removed. Unlike reading, removal does not check owner or mode.
  if (unlink(cache.c_str()) != 0 && errno != ENOENT) {
    LogError("%s(%d) remove %s fail, error:%s", kSrc, __LINE__, cache.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace velk::identity

extern "C" {

int VelkCgiLDAPValidShareWrite(const char* user, const char* key) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::WriteCache(velk::identity::kLdapFamily, user, key);
  });
}
int VelkCgiDomValidShareWrite(const char* user, const char* key) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::WriteCache(velk::identity::kDomainFamily, user, key);
  });
}
int VelkCgiLDAPGetPrivilege(const char* share, const char* user, const char* key, int* priv) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::GetPrivilege(velk::identity::kLdapFamily, share, user, key, priv);
  });
}
int VelkCgiDomGetPrivilege(const char* share, const char* user, const char* key, int* priv) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::GetPrivilege(velk::identity::kDomainFamily, share, user, key, priv);
  });
}
// The existence tests hand Edge 0 where the other calls hand it -1, since 0 is their answer for no
// cache.
int VelkCgiLDAPValidShareCacheIsExist(const char* key) {
  return velk::Edge(0, __func__,
                    [&] { return velk::identity::CacheExists(velk::identity::kLdapFamily, key); });
}
int VelkCgiDomValidShareCacheIsExist(const char* key) {
  return velk::Edge(
      0, __func__, [&] { return velk::identity::CacheExists(velk::identity::kDomainFamily, key); });
}
int VelkCgiLDAPValidShareClean(const char* key) {
  return velk::Edge(-1, __func__,
                    [&] { return velk::identity::RemoveCache(velk::identity::kLdapFamily, key); });
}
int VelkCgiDomValidShareClean(const char* key) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::RemoveCache(velk::identity::kDomainFamily, key);
  });
}

}  // extern "C"
