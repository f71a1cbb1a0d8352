// Time-out clean-up of the share privilege caches: a cache stays while its
// key still occurs in the caller's list file (typically the session list).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "identity/share_cache.h"
#include "velkcgi.h"
#include "velkcgi/platform/vlibc.h"

namespace {

constexpr const char* kSrc = "velkcgi";
constexpr int kLineSize = 748;

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

namespace velk::identity {

int CleanStaleCaches(const char* listPath, const char* stem) {
  if (listPath == nullptr || stem == nullptr || stem[0] == '\0') return -1;
  std::string tmp = velk::Fixed(velk::path::kTmpDir);
  std::unique_ptr<DIR, DirClose> dir(opendir(tmp.c_str()));
  if (dir == nullptr) {
    velk::LogError("%s(%s)(%d) opendir %s fail:%s", kSrc, "VelkCgiValidShareTimeoutClean", __LINE__,
                   tmp.c_str(), strerror(errno));
    return -1;
  }
  size_t stem_len = strlen(stem);
  while (struct dirent* entry = readdir(dir.get())) {
    const char* at = strstr(entry->d_name, stem);
    // The key follows the stem and one separator; an entry without one is no cache.
    if (at == nullptr || at[stem_len] == '\0' || at[stem_len + 1] == '\0') continue;
    const char* key = at + stem_len + 1;
    char line[kLineSize];
    int found = VLIBCFileGetLine(listPath, key, line, sizeof line, 0);
    if (found < 0) {
      velk::LogError("%s(%d) open %s fail, reason=[%d]", kSrc, __LINE__, listPath, VLIBCErrGet());
      continue;
    }
    // Removed by its own name relative to the listed directory, so that
    // exactly the entry found goes, however long its name is.
    if (found == 0) unlinkat(dirfd(dir.get()), entry->d_name, 0);
  }
  return 0;
}

}  // namespace velk::identity

extern "C" {

int VelkCgiLDAPValidShareTimeoutClean(const char* listPath) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::CleanStaleCaches(listPath, velk::identity::kLdapFamily.stem);
  });
}

int VelkCgiDomValidShareTimeoutClean(const char* listPath) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::CleanStaleCaches(listPath, velk::identity::kDomainFamily.stem);
  });
}

}  // extern "C"
