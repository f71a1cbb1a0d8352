# The installation tests build an installed (non-test) tree of their own with
# the compilers of this build, then build programs against it.
target_compile_definitions(${SUITE_TARGET} PRIVATE
  VELKCGI_INSTALL_CC="${CMAKE_C_COMPILER}"
  VELKCGI_INSTALL_CXX="${CMAKE_CXX_COMPILER}"
  VELKCGI_INSTALL_GENERATOR="${CMAKE_GENERATOR}")
# The layout step of this build (tests/install/layout_test.cc).
target_compile_definitions(${SUITE_TARGET} PRIVATE VELKCGI_LAYOUT="$<TARGET_FILE:velkcgi-layout>")
add_dependencies(${SUITE_TARGET} velkcgi-layout)
