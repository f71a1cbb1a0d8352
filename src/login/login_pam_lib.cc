/*
 * Loads the PAM library at run time and hands out a table of its functions. Pam() opens the
 * library, has Bind look up each function, and keeps the table in static storage once complete, so
 * later calls return it at once.
 */
#include "login/login_pam_lib.h"

#include <dlfcn.h>

#include <cstdlib>

#include "common/log.h"

namespace velk {
namespace {

constexpr const char* kSrc = "login";
constexpr const char* kPamLibrary = "libpam.so.0";

const char* LibraryName() {
#ifdef VELKCGI_TEST_BUILD
  // secure_getenv returns null in a process run with raised privileges, such as setuid, so the
  // variable has no effect there.
  const char* name = secure_getenv("VELKCGI_PAM_LIBRARY");
  if (name != nullptr && *name != '\0') return name;
#endif
  return kPamLibrary;
}

template <typename Fn>
bool Bind(void* lib, const char* name, Fn* out) {
  void* sym = dlsym(RTLD_DEFAULT, name);
  if (sym == nullptr) sym = dlsym(lib, name);
  *out = reinterpret_cast<Fn>(sym);
  return sym != nullptr;
}

}  // namespace

const PamApi* Pam() {
  static PamApi api;
  static bool loaded = false;
  if (loaded) return &api;
  const char* name = LibraryName();
  // Never closed: PAM's modules and its state live as long as the process.
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    LogError("%s:%d PAM is not available, no login can be checked: %s", kSrc, __LINE__,
             why != nullptr ? why : name);
    return nullptr;
  }
  // Filled in a local table first, so a missing function leaves the static one untouched and
  // loaded false.
  PamApi a{};
  struct Entry {
    const char* name;
    bool ok;
  } entries[] = {
      {"pam_start", Bind(lib, "pam_start", &a.start)},
      {"pam_set_item", Bind(lib, "pam_set_item", &a.set_item)},
      {"pam_authenticate", Bind(lib, "pam_authenticate", &a.authenticate)},
      {"pam_acct_mgmt", Bind(lib, "pam_acct_mgmt", &a.acct_mgmt)},
      {"pam_end", Bind(lib, "pam_end", &a.end)},
      {"pam_strerror", Bind(lib, "pam_strerror", &a.strerror)},
  };
  for (const Entry& e : entries) {
    if (!e.ok) {
      LogError("%s:%d PAM is not available, %s has no %s", kSrc, __LINE__, name, e.name);
      return nullptr;
    }
  }
  api = a;
  loaded = true;
  return &api;
}

}  // namespace velk
