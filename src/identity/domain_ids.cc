#include "identity/domain_ids.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/raii.h"
#include "session/session_internal.h"
#include "session/store.h"
#include "velkcgi.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::identity {
namespace {

constexpr const char* kSrc = "velkcgi";
constexpr unsigned int kNoId = static_cast<unsigned int>(-1);
constexpr int kDomainUserType = 2;

// The session list is readable by the superuser only: the effective uid is
// raised to 0 while it is read and set back on every path.
class RootForReading {
 public:
  RootForReading() : saved_(geteuid()) { raised_ = saved_ != 0 && seteuid(0) == 0; }
  // False when the effective uid could not be set back.
  bool Restore() {
    if (!raised_) return true;
    raised_ = false;
    return seteuid(saved_) == 0;
  }
  ~RootForReading() { Restore(); }
  RootForReading(const RootForReading&) = delete;
  RootForReading& operator=(const RootForReading&) = delete;

 private:
  uid_t saved_;
  bool raised_ = false;
};

// The value of key as text, whatever its JSON type.
const char* StringOf(json_object* record, const char* key) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(record, key, &value) || value == nullptr) return nullptr;
  return json_object_get_string(value);
}

unsigned int IdFromRecord(const char* sid, const char* user, IdKind kind, uid_t caller) {
  const std::string list = Fixed(path::kSessionStore);
  const session::Store store(list.c_str());
  // The store is the caller's own or root's; never a link, FIFO or another
  // user's file put in its place.
  UniqueFd fd = store.Open(caller);
  if (!fd) {
    LogError("%s:%d cannot read the session line from %s: %s", kSrc, __LINE__, list.c_str(),
             strerror(errno));
    return kNoId;
  }
  // The record whose "id" is the identifier, never a line that merely
  // holds it somewhere.
  JsonPtr record(session::Store::FindIn(fd.get(), sid));
  if (!record) {
    LogError("%s:%d cannot read the session line from %s: %s", kSrc, __LINE__, list.c_str(),
             "no record of the session");
    return kNoId;
  }
  const char* type = StringOf(record.get(), "userType");
  if (type == nullptr || strtol(type, nullptr, 10) != kDomainUserType) {
    LogError("%s:%d the session's user type is not domain", kSrc, __LINE__);
    return kNoId;
  }
  const char* name = RecordString(record.get(), "name");
  if (name == nullptr || (user != nullptr && strcmp(name, user) != 0)) {
    LogError("%s:%d the session belongs to another user", kSrc, __LINE__);
    return kNoId;
  }

  const char* key = kind == IdKind::kUid ? "uid" : "gid";
  const char* text = StringOf(record.get(), key);
  if (text == nullptr) {
    if (kind == IdKind::kUid)
      LogError("%s:%d No uid found!", kSrc, __LINE__);
    else
      LogError("%s:%d No gid found!", kSrc, __LINE__);
    return kNoId;
  }
  unsigned int value = kNoId;
  if (!ParseId(text, &value)) {
    LogError("%s:%d the session's %s is not an id", kSrc, __LINE__, key);
    return kNoId;
  }
  // Id 0 is the superuser's (or its group): only an administrator may have it.
  if (value == 0 && VLIBGroupIsAdminGroupMem(name, 0) != 1) {
    LogError("%s:%d %s 0 refused for a user who is not an administrator", kSrc, __LINE__, key);
    return kNoId;
  }
  return value;
}

}  // namespace

bool ParseId(const char* text, unsigned int* id) {
  if (text == nullptr || text[0] == '\0') return false;
  unsigned long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value >= kNoId) return false;
  }
  *id = static_cast<unsigned int>(value);
  return true;
}

unsigned int DomainId(const char* sid, const char* user, IdKind kind) {
  if (sid == nullptr || sid[0] == '\0') {
    LogError("%s:%d bad parameter", kSrc, __LINE__);
    return kNoId;
  }
  const uid_t caller = geteuid();
  RootForReading root;
  unsigned int id = IdFromRecord(sid, user, kind, caller);
  if (!root.Restore()) {
    LogError("%s:%d cannot restore the effective uid: %m", kSrc, __LINE__);
    return kNoId;
  }
  return id;
}

}  // namespace velk::identity

extern "C" {

uid_t VelkCgiDomUidGet(const char* sid) {
  return velk::Edge(static_cast<uid_t>(-1), __func__, [&] {
    return velk::identity::DomainId(sid, nullptr, velk::identity::IdKind::kUid);
  });
}

gid_t VelkCgiDomGidGet(const char* sid) {
  return velk::Edge(static_cast<gid_t>(-1), __func__, [&] {
    return velk::identity::DomainId(sid, nullptr, velk::identity::IdKind::kGid);
  });
}

}  // extern "C"
