// The shares of the device, read from the share database
// "/usr/velk/etc/velkshare.db" (under the root of a test build) on every call.
//
// Format: one section per share, in enumeration order.
//
//   # comment
//   [public]                  the share's name
//   path="/volume1/public"    its directory (required), used as written
//   kind="0x001"              its kind, VELK_SHARE_KIND_* (default 0x001)
//   user.alice="rw"           a user's privilege: "rw", "ro" or "na" (no access)
//   group.staff="ro"          the privilege of a group's members
//
// Values may be quoted or not; blank lines and lines starting with "#" are
// ignored. A user's privilege on a share: "na" for the user or for any of the
// user's groups denies access (4); otherwise the stronger of "rw" (2) and
// "ro" (1) among the user's own entry and the group entries; no entry: 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin_root.h"
#include "velk_share.h"
#include "velksys.h"
#include "vlibc.h"

namespace {

constexpr const char* kShareDb = "/usr/velk/etc/velkshare.db";

struct Entry {
  std::string key;  // "user.NAME" or "group.NAME"
  std::string value;
};

struct Share {
  std::string name;
  std::string path;
  unsigned int kind = VELK_SHARE_KIND_NORMAL;
  std::vector<Entry> entries;
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Reads the database; false (error state set) when it cannot be read or is
// not in the format above.
bool LoadShares(std::vector<Share>* shares) {
  std::string path = standin::Path(kShareDb);
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_OPEN, __FILE__, __LINE__);
    return false;
  }
  bool ok = true;
  char* raw = nullptr;
  size_t cap = 0;
  while (ok && getline(&raw, &cap, f) >= 0) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        ok = false;
        break;
      }
      shares->push_back(Share{line.substr(1, line.size() - 2), "", VELK_SHARE_KIND_NORMAL, {}});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || shares->empty()) {
      ok = false;
      break;
    }
    std::string key = Trim(line.substr(0, eq));
    std::string value = Unquote(Trim(line.substr(eq + 1)));
    Share& s = shares->back();
    if (key == "path") {
      s.path = value;
    } else if (key == "kind") {
      char* end = nullptr;
      s.kind = static_cast<unsigned int>(strtoul(value.c_str(), &end, 0));
      ok = end != value.c_str() && *end == '\0';
    } else if (key.rfind("user.", 0) == 0 || key.rfind("group.", 0) == 0) {
      ok = value == "rw" || value == "ro" || value == "na";
      s.entries.push_back(Entry{key, value});
    } else {
      ok = false;
    }
  }
  free(raw);
  fclose(f);
  for (const Share& s : *shares) ok = ok && !s.path.empty();
  if (!ok) VLIBCErrSetEx(VLIBC_ERR_FORMAT, __FILE__, __LINE__);
  return ok;
}

unsigned int CodeOf(const std::string& word) {
  if (word == "rw") return VELK_SHARE_PRIV_RW;
  if (word == "ro") return VELK_SHARE_PRIV_RO;
  if (word == "na") return VELK_SHARE_PRIV_NA;
  return VELK_SHARE_PRIV_NONE;
}

// Deny wins; otherwise the stronger grant.
unsigned int Combine(unsigned int a, unsigned int b) {
  if (a == VELK_SHARE_PRIV_NA || b == VELK_SHARE_PRIV_NA) return VELK_SHARE_PRIV_NA;
  if (a == VELK_SHARE_PRIV_RW || b == VELK_SHARE_PRIV_RW) return VELK_SHARE_PRIV_RW;
  if (a == VELK_SHARE_PRIV_RO || b == VELK_SHARE_PRIV_RO) return VELK_SHARE_PRIV_RO;
  return VELK_SHARE_PRIV_NONE;
}

const char* Lookup(const VELK_SHARE* share, const std::string& key) {
  return VLIBCSzHashGetValue(share->phPriv, key.c_str());
}

void Compute(const char* user, const VELK_SHARE* share, const VLIBC_SZLIST* groups,
             VELK_SHARE_UGPRIV* out) {
  const char* own = Lookup(share, std::string("user.") + user);
  out->userPriv = own != nullptr ? CodeOf(own) : VELK_SHARE_PRIV_NONE;
  out->groupPriv = VELK_SHARE_PRIV_NONE;
  for (int i = 0; groups != nullptr && i < groups->nItem; ++i) {
    const char* g = Lookup(share, std::string("group.") + groups->pszItem[i]);
    if (g != nullptr) out->groupPriv = Combine(out->groupPriv, CodeOf(g));
  }
  out->priv = Combine(out->userPriv, out->groupPriv);
}

VELK_SHARE* MakeShare(const Share& s) {
  auto* share = static_cast<VELK_SHARE*>(calloc(1, sizeof(VELK_SHARE)));
  if (share == nullptr) return nullptr;
  share->szName = strdup(s.name.c_str());
  share->szPath = strdup(s.path.c_str());
  share->kind = s.kind;
  share->phPriv = VLIBCSzHashAlloc(128);
  bool ok = share->szName != nullptr && share->szPath != nullptr && share->phPriv != nullptr;
  for (const Entry& e : s.entries)
    ok = ok && VLIBCSzHashSetValue(&share->phPriv, e.key.c_str(), e.value.c_str()) >= 0;
  if (!ok) {
    VELKShareFree(share);
    return nullptr;
  }
  return share;
}

}  // namespace

extern "C" {

int VELKShareEnum(VLIBC_SZLIST** pplist, unsigned int selector) {
  if (pplist == nullptr || *pplist == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::vector<Share> shares;
  if (!LoadShares(&shares)) return -1;
  int n = 0;
  for (const Share& s : shares) {
    if ((s.kind & selector) == 0) continue;
    if (VLIBCSzListPush(pplist, s.name.c_str()) < 0) return -1;
    ++n;
  }
  return n;
}

int VELKShareEnumByUserPermission(VLIBC_SZLIST** pplist, unsigned int selector, const char* user,
                                  unsigned int permission, int withGroups) {
  if (pplist == nullptr || *pplist == nullptr || user == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  std::vector<Share> shares;
  if (!LoadShares(&shares)) return -1;
  VLIBC_SZLIST* groups = nullptr;
  if (withGroups != 0 && (groups = VLIBGroupInfoListGet(user, 1)) == nullptr) return -1;
  int n = 0;
  int rc = 0;
  for (const Share& s : shares) {
    if ((s.kind & selector) == 0) continue;
    VELK_SHARE* share = MakeShare(s);
    if (share == nullptr) {
      VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
      rc = -1;
      break;
    }
    VELK_SHARE_UGPRIV priv = {0, 0, 0};
    Compute(user, share, groups, &priv);
    VELKShareFree(share);
    bool granted = priv.priv == VELK_SHARE_PRIV_RO || priv.priv == VELK_SHARE_PRIV_RW;
    if (!granted || (priv.priv & permission) == 0) continue;
    if (VLIBCSzListPush(pplist, s.name.c_str()) < 0) {
      rc = -1;
      break;
    }
    ++n;
  }
  VLIBCSzListFree(groups);
  return rc < 0 ? rc : n;
}

int VELKShareGet(const char* name, VELK_SHARE** ppShare) {
  if (name == nullptr || ppShare == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  *ppShare = nullptr;
  std::vector<Share> shares;
  if (!LoadShares(&shares)) return -1;
  for (const Share& s : shares) {
    if (s.name != name) continue;
    if ((*ppShare = MakeShare(s)) == nullptr) {
      VLIBCErrSetEx(VLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
      return -1;
    }
    return 0;
  }
  VLIBCErrSetEx(VELK_SHARE_ERR_NO_SUCH_SHARE, __FILE__, __LINE__);
  return -1;
}

void VELKShareFree(VELK_SHARE* share) {
  if (share == nullptr) return;
  free(share->szName);
  free(share->szPath);
  VLIBCSzHashFree(share->phPriv);
  free(share);
}

int VELKShareUGPrivGet(const char* user, const VELK_SHARE* share, const VLIBC_SZLIST* groups,
                       VELK_SHARE_UGPRIV* out) {
  if (user == nullptr || share == nullptr || out == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  Compute(user, share, groups, out);
  return 0;
}

}  // extern "C"
