// The logouts that the directory (LDAP) and domain cache clean-up calls: they
// delete one line of the fixed session file by a plain text search.
//
// The text is the caller's choice and is matched anywhere in a line, so the
// caller passes something that occurs in one line only, the session
// identifier in double quotes. The deletion is the store's filtered rewrite
// (through its temporary file, synced, renamed) under the given lock file, so
// a crash or a failure leaves the whole old store.
#include <string_view>

#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "maint/maint_internal.h"
#include "session/store.h"
#include "velkcgi.h"

namespace {

constexpr const char* kSrc = "velkcgi";
using Fate = velk::session::Store::Fate;
using Rewritten = velk::session::Store::Rewritten;

int CacheCleanLogout(const char* text) {
  const velk::session::StoreNames names =
      velk::session::NamesOf(velk::Fixed(velk::path::kSessionStore));
  return velk::maint::RemoveLineHolding(text, names.file.c_str(), names.lock.c_str());
}

}  // namespace

int velk::maint::RemoveLineHolding(const char* text, const char* sessFile, const char* lockFile) {
  // An empty text is in every line: it would end whichever session is first.
  if (text == nullptr || *text == '\0' || sessFile == nullptr || lockFile == nullptr) {
    velk::LogError("%s:%d bad parameter", kSrc, __LINE__);
    return -1;
  }
  const velk::session::Store store(sessFile, lockFile);
  velk::session::StoreLock lock;
  if (store.Exclude(&lock) != 0) {
    velk::LogError("%s:%d VelkCgiBeginCriticalSection Failed.", kSrc, __LINE__);
    return -1;
  }
  // The session's access-time file stays: these logouts only take the line.
  bool removed = false;
  auto r = store.Filter([&](std::string_view line, const velk::AccessDir&) {
    if (removed || line.find(text) == std::string_view::npos) return Fate::kKeep;
    removed = true;
    return Fate::kDrop;
  });
  if (r == Rewritten::kUnreadable || r == Rewritten::kUnwritable) {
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
