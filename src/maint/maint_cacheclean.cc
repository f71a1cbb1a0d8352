// The logouts that the directory (LDAP) and domain cache clean-up calls: they
// delete one line of the fixed session file by a plain text search.
//
// The text is the caller's choice and is matched anywhere in a line, so the
// caller passes something that occurs in one line only, the session
// identifier in double quotes. The deletion rewrites the store through its
// temporary file (synced, renamed), under the store's lock file, so a crash
// or a failure leaves the whole old store.
#include <cstdio>
#include <string>

#include "common/edge.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/paths.h"
#include "maint/maint_internal.h"
#include "session/session_internal.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "velkcgi";

// The store without the first line that contains text. 1 when a line was
// removed, 0 when none holds it, -1 when the store cannot be read.
int WithoutLine(const char* sessFile, const char* text, std::string* content) {
  velk::UniqueFile in = velk::OpenStoreStream(sessFile);
  if (!in) return -1;
  std::string line;
  bool removed = false;
  while (velk::ReadWholeLine(in.get(), &line)) {
    if (!removed && line.find(text) != std::string::npos) {
      removed = true;
      continue;
    }
    content->append(line);
    content->push_back('\n');
  }
  bool failed = ferror(in.get()) != 0;
  if (failed) return -1;
  return removed ? 1 : 0;
}

int CacheCleanLogout(const char* text) {
  return VelkCgiSessionLineRemove(text, velk::Fixed(velk::path::kSessionStore).c_str(),
                                  velk::Fixed(velk::path::kSessionStoreLock).c_str());
}

}  // namespace

int VelkCgiSessionLineRemove(const char* text, const char* sessFile, const char* lockFile) {
  // An empty text is in every line: it would end whichever session is first.
  if (text == nullptr || *text == '\0' || sessFile == nullptr || lockFile == nullptr) {
    velk::LogError("%s:%d bad parameter", kSrc, __LINE__);
    return -1;
  }
  velk::FileLock lock;
  if (velk::LockByAttempts(lockFile, velk::LockMode::kExclusive, 60000, &lock) != 0) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return -1;
  }
  std::string content;
  int found = WithoutLine(sessFile, text, &content);
  const std::string tmp = std::string(sessFile) + ".tmp";
  if (found < 0 ||
      (found == 1 && velk::ReplaceFileAtomically(sessFile, tmp.c_str(), content) != 0)) {
    velk::LogError("%s:%d VLIBCFileSetLine failed.", kSrc, __LINE__);
    return -1;
  }
  return 0;
}

namespace velk::maint {

int LDAPCacheCleanLogout(const char* text) { return CacheCleanLogout(text); }

int DomainCacheCleanLogout(const char* text) { return CacheCleanLogout(text); }

}  // namespace velk::maint

extern "C" int VelkCgiLDAPCacheCleanLogout(const char* text) {
  return velk::Edge(-1, __func__, [&] { return velk::maint::LDAPCacheCleanLogout(text); });
}

extern "C" int VelkCgiDomainCacheCleanLogout(const char* text) {
  return velk::Edge(-1, __func__, [&] { return velk::maint::DomainCacheCleanLogout(text); });
}
