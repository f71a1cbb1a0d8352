/* A PAM module for tests that answers with the codes it is configured with:
 *   auth    required pam_velk_code.so auth=7
 *   account required pam_velk_code.so account=13
 * A missing option answers PAM_SUCCESS. It lets the tests run every PAM
 * code through real Linux-PAM without root or real accounts. */
#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT
#include <security/pam_modules.h>
#include <stdlib.h>
#include <string.h>

static int CodeOf(const char *name, int argc, const char **argv) {
  size_t n = strlen(name);
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return atoi(argv[i] + n + 1);
  }
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)pamh;
  (void)flags;
  return CodeOf("auth", argc, argv);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  (void)pamh;
  (void)flags;
  return CodeOf("account", argc, argv);
}
