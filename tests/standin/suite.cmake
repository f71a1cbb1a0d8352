# The stand-in's own programs, which the platform's exec starts.
add_dependencies(${SUITE_TARGET} velkautoblock)
target_compile_definitions(${SUITE_TARGET} PRIVATE
  VELKTEST_STANDIN_BIN="${PROJECT_BINARY_DIR}/standin")
