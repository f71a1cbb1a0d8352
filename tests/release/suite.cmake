# The release's version, as the header, the shared library, the change log
# and the Debian packages give it.
target_compile_definitions(${SUITE_TARGET} PRIVATE
  VELKTEST_LIBRARY_FILE="$<TARGET_FILE:velkcgi>"
  VELKTEST_LIBRARY_SONAME="$<TARGET_SONAME_FILE_NAME:velkcgi>")
add_dependencies(${SUITE_TARGET} velkcgi)
