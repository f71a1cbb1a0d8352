# upload_probe: a C program on the shared library (c/upload_probe.c), for the
# tests that drive the library from C.
enable_language(C)
add_executable(upload_probe ${CMAKE_CURRENT_SOURCE_DIR}/upload/c/upload_probe.c)
target_include_directories(upload_probe PRIVATE ${PROJECT_SOURCE_DIR}/include/velkcgi/platform)
target_link_libraries(upload_probe PRIVATE velkcgi velkplatform)
target_compile_options(upload_probe PRIVATE ${VELKCGI_WARNINGS})
add_dependencies(${SUITE_TARGET} upload_probe)
target_compile_definitions(${SUITE_TARGET} PRIVATE UPLOAD_PROBE="$<TARGET_FILE:upload_probe>")
