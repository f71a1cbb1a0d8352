# Settings of the login suite (login, session store, addresses, authorization,
# tokens, maintenance). Every test runs Linux-PAM through pam_wrapper: the
# library's pam_start then reads the service files of the test's own
# directory (PAM_WRAPPER_SERVICE_DIR, set per test by the PAM fixture before
# it forks the child). pam_wrapper must come first in the link order, which
# AddressSanitizer would otherwise refuse.
find_library(PAM_WRAPPER_LIBRARY NAMES pam_wrapper libpam_wrapper.so.0 REQUIRED)
list(APPEND SUITE_ENV
  "LD_PRELOAD=${PAM_WRAPPER_LIBRARY}"
  "PAM_WRAPPER=1"
  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
  "VELKCGI_STANDIN_BIN=${PROJECT_BINARY_DIR}/standin")
target_compile_definitions(${SUITE_TARGET} PRIVATE
  VELKCGI_STANDIN_BIN="${PROJECT_BINARY_DIR}/standin")
