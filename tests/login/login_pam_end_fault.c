/* Preloaded into the login tests: pam_end runs for real, and when the
 * process has VELKTEST_PAM_END_FAIL=1 in its environment its result is
 * replaced by PAM_SYSTEM_ERR. Linux-PAM's own pam_end cannot be made to
 * fail from outside, so this is how a test sees the login's handling of a
 * failed pam_end. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <security/pam_appl.h>
#include <stdlib.h>

int pam_end(pam_handle_t *pamh, int status) {
  int (*next)(pam_handle_t *, int) = (int (*)(pam_handle_t *, int))dlsym(RTLD_NEXT, "pam_end");
  int rc = next != NULL ? next(pamh, status) : PAM_SYSTEM_ERR;
  const char *fail = getenv("VELKTEST_PAM_END_FAIL");
  if (rc == PAM_SUCCESS && fail != NULL && fail[0] == '1') return PAM_SYSTEM_ERR;
  return rc;
}
