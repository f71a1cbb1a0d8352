// Faults on demand for tests that run the code in a child (vt::RunChild):
// mounts that only the child sees (a full file system, a read-only
// directory) and an unprivileged user. Out of memory: support/memory.h.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/child.h"

namespace vt {

// In a child: a private mount namespace, so its mounts vanish with it.
inline bool PrivateMounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether a child may have private mounts here (root, and a kernel that
// grants mount namespaces); tests that need them skip otherwise.
inline bool CanMount() {
  ChildOptions o;
  return RunChild(o, [] { return PrivateMounts() ? 1 : 0; }).ret == 1;
}

// In a child: gives up root for the unprivileged "nobody" (nothing to do
// when it is not root).
inline bool DropRoot() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace vt
