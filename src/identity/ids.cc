// The uid and gid of the signed-in user.
#include <cstring>

#include "common/edge.h"
#include "common/log.h"
#include "identity/domain_ids.h"
#include "velkcgi.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::identity {
namespace {

// Finds one id of a user from one of two sources: a name with a backslash goes to DomainId, which
// reads it from the session record, and other names go to the platform's user lookup. The exported
// calls both run UserId and differ in the kind they ask for. Failure is the all-ones value, so a
// caller must compare with -1 cast to the id type before using the result.
constexpr const char* kSrc = "velkcgi";
constexpr unsigned int kNoId = static_cast<unsigned int>(-1);

// A name with a backslash ("DOMAIN\account") is a Windows domain user.
bool IsDomainUser(const char* user) { return strchr(user, '\\') != nullptr; }

}  // namespace

unsigned int UserId(const char* sid, const char* user, IdKind kind) {
  if (sid == nullptr || user == nullptr) {
    LogError("%s(%d) bad parameter", kSrc, __LINE__);
    return kNoId;
  }
  // Only this path uses the contents of sid: an empty sid is refused by DomainId but makes no
  // difference to a local name.
  if (IsDomainUser(user)) return DomainId(sid, user, kind);
  unsigned int id = kNoId;
  if (kind == IdKind::kUid) {
    if (VELKUserGetUGID(user, &id, nullptr) < 0) {
      LogError("%s:%d get uid [%s] failed. [0x%04X %s:%d]", kSrc, __LINE__, user, VLIBCErrGet(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
      return kNoId;
    }
  } else if (VELKUserGetUGID(user, nullptr, &id) < 0) {
    LogError("%s:%d get gid [%s] failed. [0x%04X %s:%d]", kSrc, __LINE__, user, VLIBCErrGet(),
             VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return kNoId;
  }
  return id;
}

}  // namespace velk::identity

extern "C" {

uid_t VelkCgiUIDGet(const char* sid, const char* user) {
  return velk::Edge(static_cast<uid_t>(-1), __func__, [&] {
    return velk::identity::UserId(sid, user, velk::identity::IdKind::kUid);
  });
}

gid_t VelkCgiGIDGet(const char* sid, const char* user) {
  return velk::Edge(static_cast<gid_t>(-1), __func__, [&] {
    return velk::identity::UserId(sid, user, velk::identity::IdKind::kGid);
  });
}

}  // extern "C"
