// Directory creation of the system services.
//
// VELKFSMkdirP(path, 0, withParents, uid, gid, mode) creates path. With
// withParents 1 the missing parents are created first, with mode 0755 (as
// mkdir -p does); with 0 a missing parent is a failure. mode is the leaf's
// mode: the permission bits of mode are used (16832 = 040700 gives 0700),
// -1 means 0755; the bits are set exactly, whatever the process's
// file-creation mask. uid and gid (-1: unchanged) give the leaf an owner.
// An existing directory is success and is left as it is; an existing
// non-directory is a failure. Negative on failure, 0 on success.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "velksys.h"

namespace {

int SetErr(int code, int line) {
  VLIBCErrSetEx(code, __FILE__, line);
  return -1;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int VELKFSMkdirP(const char* path, int reserved, int withParents, int uid, int gid,
                            int mode) {
  (void)reserved;
  if (path == nullptr || *path == '\0') return SetErr(VLIBC_ERR_BAD_PARAMETERS, __LINE__);
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (IsDir(p)) return 0;
  mode_t leaf_mode = mode == -1 ? 0755 : static_cast<mode_t>(mode) & 07777;

  if (withParents == 1) {
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i] != '/') continue;
      std::string parent = p.substr(0, i);
      if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
        return SetErr(VLIBC_ERR_WRITE, __LINE__);
      if (!IsDir(parent)) return SetErr(VLIBC_ERR_WRITE, __LINE__);
    }
  }
  // Created owner-only first, so the directory is never open to others
  // before its mode and owner are set.
  if (mkdir(p.c_str(), 0700) != 0) {
    if (errno == EEXIST && IsDir(p)) return 0;
    return SetErr(VLIBC_ERR_WRITE, __LINE__);
  }
  if ((uid != -1 || gid != -1) &&
      chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    return SetErr(VLIBC_ERR_WRITE, __LINE__);
  if (chmod(p.c_str(), leaf_mode) != 0) return SetErr(VLIBC_ERR_WRITE, __LINE__);
  return 0;
}
