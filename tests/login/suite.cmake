# Settings of the login suite (login and client addresses).
#
# Every test runs under pam_wrapper, so that the library's pam_start reads
# the service files of the test's own directory (PAM_WRAPPER_SERVICE_DIR,
# set by vt::PamFixture before it forks the child). Before pam_wrapper comes
# a small preload that can turn pam_end's result into a failure
# (login_pam_end_fault.c); a test module answers with configured PAM codes
# (login_pam_code_module.c). AddressSanitizer must not insist on being first
# in the link order with these preloads.
enable_language(C)
find_library(PAM_WRAPPER_LIBRARY NAMES pam_wrapper REQUIRED)

add_library(velktest_pam_end_fault SHARED ${CMAKE_CURRENT_LIST_DIR}/login_pam_end_fault.c)
target_link_libraries(velktest_pam_end_fault PRIVATE ${CMAKE_DL_LIBS})
add_library(pam_velk_code MODULE ${CMAKE_CURRENT_LIST_DIR}/login_pam_code_module.c)
set_target_properties(pam_velk_code PROPERTIES PREFIX "")
foreach(t velktest_pam_end_fault pam_velk_code)
  target_compile_options(${t} PRIVATE -fno-sanitize=all)
  target_link_options(${t} PRIVATE -fno-sanitize=all)
  set_target_properties(${t} PROPERTIES C_VISIBILITY_PRESET default)
endforeach()
add_dependencies(${SUITE_TARGET} velktest_pam_end_fault pam_velk_code velkautoblock)

list(APPEND SUITE_ENV
  "LD_PRELOAD=$<TARGET_FILE:velktest_pam_end_fault>:${PAM_WRAPPER_LIBRARY}"
  "PAM_WRAPPER=1"
  "ASAN_OPTIONS=verify_asan_link_order=0")
add_dependencies(${SUITE_TARGET} velkcgi)
target_compile_definitions(${SUITE_TARGET} PRIVATE
  VELKTEST_LIBRARY_FILE="$<TARGET_FILE:velkcgi>"
  VELKTEST_STANDIN_BIN="${PROJECT_BINARY_DIR}/standin"
  VELKTEST_PAM_CODE_MODULE="$<TARGET_FILE:pam_velk_code>")
