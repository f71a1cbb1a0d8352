// Linux-PAM, loaded when the first login or password check needs it: most
// CGI processes never check a password, and a library linked against libpam
// (with its own dependencies) would be loaded by every one of them.
#pragma once

#include <security/pam_appl.h>

namespace velk {

// The PAM functions the login uses.
struct PamApi {
  int (*start)(const char* service, const char* user, const struct pam_conv* conv,
               pam_handle_t** pamh);
  int (*set_item)(pam_handle_t* pamh, int type, const void* item);
  int (*authenticate)(pam_handle_t* pamh, int flags);
  int (*acct_mgmt)(pam_handle_t* pamh, int flags);
  int (*end)(pam_handle_t* pamh, int status);
  const char* (*strerror)(pam_handle_t* pamh, int errnum);
};

// The PAM functions, loading "libpam.so.0" on the first call (a test build
// loads the library named by VELKCGI_PAM_LIBRARY instead, when set). Each
// function is bound as a linked library would bind it: the process's own
// definition first (a preloaded wrapper such as pam_wrapper, or a libpam
// the program linked itself), else the loaded library's. nullptr, logged,
// when the library or one of its functions cannot be had; a later call
// tries again.
const PamApi* Pam();

}  // namespace velk
