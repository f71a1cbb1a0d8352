// Switching the process to the signed-in user's uid and gid. Members of the
// administrators' group become the superuser instead of their own uid.
#include <grp.h>
#include <unistd.h>

#include <vector>

#include "common/edge.h"
#include "common/log.h"
#include "platform/velksys.h"
#include "platform/vlibc.h"
#include "velkcgi.h"

namespace velk::identity {
namespace {

constexpr const char* kSrc = "velkcgi";

enum class Scope { kPermanent, kEffective };

int SwitchUid(const char* sid, const char* user, Scope scope) {
  if (sid == nullptr || user == nullptr) {
    LogError("%s(%d) bad parameter", kSrc, __LINE__);
    return -1;
  }
  int admin = VLIBGroupIsAdminGroupMem(user, 0);
  if (admin < 0) {
    LogError("%s:%d VLIBGroupIsAdminGroupMem(%s) failed. [0x%04X %s:%d]", kSrc, __LINE__, user,
             VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    return -1;
  }
  if (admin == 1) {
    // Also for the effective-only switch: an administrator keeps uid 0 as
    // real, effective and saved uid.
    if (setuid(0) != 0) {
      LogError("%s:%d setuid(0) failed: %m", kSrc, __LINE__);
      return -1;
    }
    return 0;
  }
  uid_t uid = VelkCgiUIDGet(sid, user);
  if (uid == static_cast<uid_t>(-1)) return -1;
  if (scope == Scope::kPermanent) {
    if (setuid(uid) != 0) {
      LogError("%s:%d setuid(%u) failed: %m", kSrc, __LINE__, static_cast<unsigned>(uid));
      return -1;
    }
  } else if (seteuid(uid) != 0) {
    LogError("%s:%d seteuid(%u) failed: %m", kSrc, __LINE__, static_cast<unsigned>(uid));
    return -1;
  }
  return 0;
}

// The user's own group list: the gid itself and the groups that name the
// user as a member, as initgroups(3) would set them.
bool UserGroups(const char* user, gid_t gid, std::vector<gid_t>* groups) {
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    groups->assign(static_cast<size_t>(n), 0);
    int want = n;
    if (getgrouplist(user, gid, groups->data(), &want) >= 0) {
      groups->resize(static_cast<size_t>(want));
      return true;
    }
    if (want <= n) want = n * 2;
    n = want;
  }
  return false;
}

int SwitchGid(const char* sid, const char* user, Scope scope) {
  if (sid == nullptr || user == nullptr) {
    LogError("%s(%d) bad parameter", kSrc, __LINE__);
    return -1;
  }
  gid_t gid = VelkCgiGIDGet(sid, user);
  if (gid == static_cast<gid_t>(-1)) return -1;
  if (scope == Scope::kEffective) {
    if (setegid(gid) != 0) {
      LogError("%s:%d setegid(%u) failed: %m", kSrc, __LINE__, static_cast<unsigned>(gid));
      return -1;
    }
    return 0;
  }
  // A process that becomes the user for good must not keep the superuser's
  // supplementary groups.
  std::vector<gid_t> groups;
  if (!UserGroups(user, gid, &groups)) {
    LogError("%s:%d cannot list the groups of [%s]", kSrc, __LINE__, user);
    return -1;
  }
  if (setgroups(groups.size(), groups.data()) != 0) {
    LogError("%s:%d setgroups for [%s] failed: %m", kSrc, __LINE__, user);
    return -1;
  }
  if (setgid(gid) != 0) {
    LogError("%s:%d setgid(%u) failed: %m", kSrc, __LINE__, static_cast<unsigned>(gid));
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace velk::identity

extern "C" {

int VelkCgiUidSet(const char* sid, const char* user) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::SwitchUid(sid, user, velk::identity::Scope::kPermanent);
  });
}

int VelkCgiEUidSet(const char* sid, const char* user) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::SwitchUid(sid, user, velk::identity::Scope::kEffective);
  });
}

int VelkCgiGidSet(const char* sid, const char* user) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::SwitchGid(sid, user, velk::identity::Scope::kPermanent);
  });
}

int VelkCgiEGidSet(const char* sid, const char* user) {
  return velk::Edge(-1, __func__, [&] {
    return velk::identity::SwitchGid(sid, user, velk::identity::Scope::kEffective);
  });
}

}  // extern "C"
