# The warm server with test modules: each module is a shared object with a
# velkcgi_main, linked against the library as a sample program would be.
enable_language(C)
foreach(m echo state fault memscan probe)
  add_library(warmtest_${m} MODULE ${CMAKE_CURRENT_LIST_DIR}/modules/${m}.c)
  set_target_properties(warmtest_${m} PROPERTIES PREFIX "" OUTPUT_NAME ${m}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/warm-modules
    C_VISIBILITY_PRESET default)
  target_include_directories(warmtest_${m} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(warmtest_${m} PRIVATE velkcgi)
  add_dependencies(${SUITE_TARGET} warmtest_${m})
endforeach()
add_dependencies(${SUITE_TARGET} velkwarm)
target_sources(${SUITE_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/warm/fcgi.cc)
target_include_directories(${SUITE_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/warm)
target_compile_definitions(${SUITE_TARGET} PRIVATE
  VELKTEST_WARM_SERVER="$<TARGET_FILE:velkwarm>"
  VELKTEST_WARM_MODULES="${CMAKE_CURRENT_BINARY_DIR}/warm-modules")
