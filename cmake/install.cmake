# Installation, by component:
#   runtime      libvelkcgi.so.5 and the layout step (velkcgi-layout, the
#                systemd-tmpfiles snippet)
#   development  velkcgi.h with velkcgi/*.h, the platform headers, the
#                libvelkcgi.so link, velkcgi.pc and the CMake package
#   standin      only with VELKCGI_INSTALL_STANDIN (standin/CMakeLists.txt)
#
#   cmake --install BUILD [--prefix PREFIX] [--component NAME]   (DESTDIR is honoured)
#
# A CGI program then builds with
#   cc prog.c $(pkg-config --cflags --libs velkcgi)
# or, in CMake,
#   find_package(velkcgi 5 REQUIRED)
#   target_link_libraries(prog PRIVATE velkcgi::velkcgi)
include(CMakePackageConfigHelpers)

set(VELKCGI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velkcgi)

if(VELKCGI_TEST_BUILD)
  # Such a library takes every fixed path from $VELKCGI_ROOT: good for tests
  # and the demo, never for the appliance.
  install(CODE "message(WARNING \"installing a test build (VELKCGI_TEST_BUILD=ON): its fixed paths move below \\$VELKCGI_ROOT; configure with -DVELKCGI_TEST_BUILD=OFF for a real installation\")")
endif()

install(TARGETS velkcgi EXPORT velkcgiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
velkcgi_strip_runpath(velkcgi ${CMAKE_INSTALL_LIBDIR} runtime)

install(FILES ${PROJECT_SOURCE_DIR}/include/velkcgi.h ${PROJECT_SOURCE_DIR}/include/velkcgi_warm.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
file(GLOB VELKCGI_FRAGMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/velkcgi/*.h)
install(FILES ${VELKCGI_FRAGMENTS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velkcgi
  COMPONENT development)
# The platform interfaces, for programs that read the context's hashes and
# lists directly (#include <velkcgi/platform/vlibc.h>).
file(GLOB VELKCGI_PLATFORM_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/velkcgi/platform/*.h)
install(FILES ${VELKCGI_PLATFORM_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velkcgi/platform
  COMPONENT development)

# The layout step: what the installed library needs on the machine
# (velkcgi-layout --check|--create, and a systemd-tmpfiles snippet).
set(VELKCGI_CGI_USER root CACHE STRING
  "the account the web server runs the CGI programs as (owner of the session store)")
set(VELKCGI_CGI_GROUP "${VELKCGI_CGI_USER}" CACHE STRING "its group")
set(VELKCGI_TMPFILES_DIR ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)
if(VELKCGI_INSTALL_STANDIN)
  set(VELKCGI_STANDIN_TOOLS_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/velkcgi-standin)
else()
  set(VELKCGI_STANDIN_TOOLS_DIR "")
endif()
add_executable(velkcgi-layout ${PROJECT_SOURCE_DIR}/install/velkcgi-layout.c)
set_target_properties(velkcgi-layout PROPERTIES C_STANDARD 99 C_EXTENSIONS ON
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
target_compile_options(velkcgi-layout PRIVATE ${VELKCGI_STRICT_WARNINGS})
target_compile_definitions(velkcgi-layout PRIVATE VELKCGI_CGI_USER="${VELKCGI_CGI_USER}"
  VELKCGI_STANDIN_TOOLS_DIR="${VELKCGI_STANDIN_TOOLS_DIR}")
configure_file(${PROJECT_SOURCE_DIR}/install/velkcgi.tmpfiles.conf.in
  ${PROJECT_BINARY_DIR}/velkcgi.tmpfiles.conf @ONLY)
install(TARGETS velkcgi-layout RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/velkcgi.tmpfiles.conf DESTINATION ${VELKCGI_TMPFILES_DIR}
  RENAME velkcgi.conf COMPONENT runtime)

# pkg-config (VELKCGI_PC_LIBDIR and VELKCGI_PC_INCLUDEDIR: CMakeLists.txt)
# The package that provides libvelkplatform.so.1 for a static link: the
# platform's own (VELKCGI_PLATFORM_PC), else the stand-in's when it is
# installed, else none (the library's NEEDED entry is all a program needs).
set(VELKCGI_PLATFORM_PC "" CACHE STRING
  "pkg-config package of the platform library, for velkcgi.pc's Requires.private")
if(VELKCGI_PLATFORM_PC)
  set(VELKCGI_PC_REQUIRES_LINE "Requires.private: ${VELKCGI_PLATFORM_PC}")
elseif(VELKCGI_INSTALL_STANDIN)
  set(VELKCGI_PC_REQUIRES_LINE "Requires.private: velkplatform")
else()
  set(VELKCGI_PC_REQUIRES_LINE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/velkcgi.pc.in ${PROJECT_BINARY_DIR}/velkcgi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velkcgi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# CMake package
install(EXPORT velkcgiTargets NAMESPACE velkcgi:: DESTINATION ${VELKCGI_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velkcgiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velkcgiConfig.cmake INSTALL_DESTINATION ${VELKCGI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velkcgiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkcgiConfig.cmake
  ${PROJECT_BINARY_DIR}/velkcgiConfigVersion.cmake DESTINATION ${VELKCGI_CMAKE_DIR}
  COMPONENT development)

# Manual pages: section 3 with the headers, the layout step's page with it,
# velkautoblock's with the stand-in (standin/CMakeLists.txt).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.3")
install(FILES ${PROJECT_SOURCE_DIR}/man/man8/velkcgi-layout.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
