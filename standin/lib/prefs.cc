// The users' settings directories.
//
// Each user known to the user database has a settings directory
// "/usr/velk/etc/preference/<name>" (under the root of a test build); it need
// not exist yet. The web interface keeps the user's "usersettings" there.
#include <cstdio>
#include <cstring>
#include <string>

#include "standin_root.h"
#include "velksys.h"
#include "vlibc.h"

namespace {
constexpr const char* kPreferenceDir = "/usr/velk/etc/preference";
}  // namespace

extern "C" int VELKUserPreferenceDirGet(const char* name, char* buf, int size) {
  // The name becomes one path component.
  if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || buf == nullptr || size < 1) {
    VLIBCErrSetEx(VLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  if (VELKUserGetUGID(name, nullptr, nullptr) < 0) return -1;  // error state set there
  std::string dir = standin::Path(kPreferenceDir) + "/" + name;
  if (dir.size() >= static_cast<size_t>(size)) {
    VLIBCErrSetEx(VLIBC_ERR_BUFFER_TOO_SMALL, __FILE__, __LINE__);
    return -1;
  }
  memcpy(buf, dir.c_str(), dir.size() + 1);
  return 0;
}
