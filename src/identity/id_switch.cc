// Switching the process to the signed-in user. Members of the
// administrators' group become the superuser instead of their own uid.
//
// A switch to an ordinary user always takes the user's supplementary
// groups, gid and uid together, in that order, so that the process never
// holds the user's uid with root's groups or gid:
//   VelkCgiUidSet   groups, real/effective/saved gid and uid: for good;
//   VelkCgiEUidSet  groups, effective gid and uid; real and saved stay root;
//   VelkCgiGidSet   groups, real/effective/saved gid; the uid is untouched;
//   VelkCgiEGidSet  groups and effective gid.
// A switch that finds the process already in the wanted state changes
// nothing and succeeds (VelkCgiGidSet after VelkCgiUidSet for the same
// user). Every switch is read back; a failure puts back the ids it found.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/edge.h"
#include "common/log.h"
#include "identity/domain_ids.h"
#include "velkcgi.h"
#include "velkcgi/platform/velksys.h"
#include "velkcgi/platform/vlibc.h"

namespace velk::identity {
namespace {

constexpr const char* kSrc = "velkcgi";

enum class Scope { kPermanent, kEffective };

// The credentials of the process.
struct Ids {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;  // sorted, without duplicates

  bool operator==(const Ids& o) const {
    return ruid == o.ruid && euid == o.euid && suid == o.suid && rgid == o.rgid && egid == o.egid &&
           sgid == o.sgid && groups == o.groups;
  }
};

void Normalize(std::vector<gid_t>* groups) {
  std::sort(groups->begin(), groups->end());
  groups->erase(std::unique(groups->begin(), groups->end()), groups->end());
}

bool ReadIds(Ids* ids) {
  if (getresuid(&ids->ruid, &ids->euid, &ids->suid) != 0 ||
      getresgid(&ids->rgid, &ids->egid, &ids->sgid) != 0)
    return false;
  int n = getgroups(0, nullptr);
  if (n < 0) return false;
  ids->groups.assign(static_cast<size_t>(n), 0);
  n = getgroups(n, ids->groups.data());
  if (n < 0) return false;
  ids->groups.resize(static_cast<size_t>(n));
  Normalize(&ids->groups);
  return true;
}

// Root's own groups and effective gid, as the process had them before the
// first effective switch to an ordinary user, so that a switch back to an
// administrator can give them back.
// Plain data, zero before any code runs: loading the library runs no
// constructor for it and exit no destructor. The groups are kept on the heap
// for the rest of the process once saved.
struct RootGroups {
  gid_t egid;
  std::vector<gid_t>* groups;  // null until saved
};
RootGroups g_root;

// Sets groups, gids and uids of want; the caller holds effective uid 0.
bool Apply(const Ids& want) {
  if (setgroups(want.groups.size(), want.groups.data()) != 0) {
    LogError("%s:%d setgroups failed: %m", kSrc, __LINE__);
    return false;
  }
  if (setresgid(want.rgid, want.egid, want.sgid) != 0) {
    LogError("%s:%d setresgid(%u) failed: %m", kSrc, __LINE__, static_cast<unsigned>(want.egid));
    return false;
  }
  if (setresuid(want.ruid, want.euid, want.suid) != 0) {
    LogError("%s:%d setresuid(%u) failed: %m", kSrc, __LINE__, static_cast<unsigned>(want.euid));
    return false;
  }
  return true;
}

// Moves the process from have to want and reads the result back. On any
// failure it puts back have, as far as the process still may, and gives -1.
int Switch(const Ids& have, const Ids& want) {
  if (have == want) return 0;
  // Groups and gids can only be set with effective uid 0: take it back from
  // the saved or real uid of an earlier effective switch.
  if (have.euid != 0 && seteuid(0) != 0) {
    LogError("%s:%d the process cannot switch ids (effective uid %u): %m", kSrc, __LINE__,
             static_cast<unsigned>(have.euid));
    return -1;
  }
  Ids got;
  if (Apply(want) && ReadIds(&got) && got == want) return 0;
  LogError("%s:%d the switch to uid %u gid %u did not take; ids restored", kSrc, __LINE__,
           static_cast<unsigned>(want.euid), static_cast<unsigned>(want.egid));
  Ids now;
  if (!ReadIds(&now) || (now.euid != 0 && seteuid(0) != 0) || !Apply(have)) {
    LogError("%s:%d cannot restore the ids of the process", kSrc, __LINE__);
  }
  return -1;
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
      Normalize(groups);
      return true;
    }
    if (want <= n) want = n * 2;
    n = want;
  }
  return false;
}

// Sets the groups and gid of user into *want (effective only, or all three
// gids).
bool UserGroupIds(const char* sid, const char* user, Scope scope, Ids* want) {
  gid_t gid = UserId(sid, user, IdKind::kGid);
  if (gid == static_cast<gid_t>(-1)) return false;
  if (!UserGroups(user, gid, &want->groups)) {
    LogError("%s:%d cannot list the groups of [%s]", kSrc, __LINE__, user);
    return false;
  }
  want->egid = gid;
  if (scope == Scope::kPermanent) want->rgid = want->sgid = gid;
  return true;
}

// Remembers root's groups before the process leaves them for an ordinary
// user's effective ids.
void SaveRootGroups(const Ids& have) {
  if (g_root.groups != nullptr || have.euid != 0) return;
  g_root.egid = have.egid;
  g_root.groups = new std::vector<gid_t>(have.groups);
}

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
  Ids have;
  if (!ReadIds(&have)) {
    LogError("%s:%d cannot read the ids of the process: %m", kSrc, __LINE__);
    return -1;
  }
  Ids want = have;
  if (admin == 1) {
    // Also for the effective-only switch: an administrator keeps uid 0 as
    // real, effective and saved uid. Coming back from an ordinary user's
    // effective ids, the process gets root's own groups and gid again.
    want.ruid = want.euid = want.suid = 0;
    if (have.euid != 0 && g_root.groups != nullptr) {
      want.egid = g_root.egid;
      want.groups = *g_root.groups;
    }
    return Switch(have, want);
  }
  uid_t uid = UserId(sid, user, IdKind::kUid);
  if (uid == static_cast<uid_t>(-1)) return -1;
  if (!UserGroupIds(sid, user, scope, &want)) return -1;
  want.euid = uid;
  if (scope == Scope::kPermanent) {
    want.ruid = want.suid = uid;
  } else {
    SaveRootGroups(have);
  }
  return Switch(have, want);
}

int SwitchGid(const char* sid, const char* user, Scope scope) {
  if (sid == nullptr || user == nullptr) {
    LogError("%s(%d) bad parameter", kSrc, __LINE__);
    return -1;
  }
  Ids have;
  if (!ReadIds(&have)) {
    LogError("%s:%d cannot read the ids of the process: %m", kSrc, __LINE__);
    return -1;
  }
  Ids want = have;
  if (!UserGroupIds(sid, user, scope, &want)) return -1;
  if (scope == Scope::kEffective) SaveRootGroups(have);
  return Switch(have, want);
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
