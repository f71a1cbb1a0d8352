# Installation: the library, its header, the platform headers, the platform
# stand-in, a pkg-config file (velkcgi.pc) and a CMake package
# (find_package(velkcgi) gives the target velkcgi::velkcgi).
#
#   cmake --install BUILD [--prefix PREFIX]     (DESTDIR is honoured)
#
# A CGI program then builds with
#   cc prog.c $(pkg-config --cflags --libs velkcgi)
# or, in CMake,
#   find_package(velkcgi 5 REQUIRED)
#   target_link_libraries(prog PRIVATE velkcgi::velkcgi)
include(CMakePackageConfigHelpers)

set(VELKCGI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velkcgi)

# Only the public families leave the shared library (see velkcgi.map).
target_link_options(velkcgi PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/velkcgi.map)
set_property(TARGET velkcgi APPEND PROPERTY LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/velkcgi.map)

if(VELKCGI_TEST_BUILD)
  # Such a library takes every fixed path from $VELKCGI_ROOT: good for tests
  # and the demo, never for the appliance.
  install(CODE "message(WARNING \"installing a test build (VELKCGI_TEST_BUILD=ON): its fixed paths move below \\$VELKCGI_ROOT; configure with -DVELKCGI_TEST_BUILD=OFF for a real installation\")")
endif()

install(TARGETS velkcgi velkplatform EXPORT velkcgiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/include/velkcgi.h ${PROJECT_SOURCE_DIR}/include/velkcgi_warm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
file(GLOB VELKCGI_FRAGMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/velkcgi/*.h)
install(FILES ${VELKCGI_FRAGMENTS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velkcgi)
# The platform interfaces, for programs that read the context's hashes and
# lists directly (#include <velkcgi/platform/vlibc.h>).
file(GLOB VELKCGI_PLATFORM_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/*.h)
install(FILES ${VELKCGI_PLATFORM_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velkcgi/platform)

# pkg-config
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VELKCGI_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VELKCGI_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VELKCGI_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VELKCGI_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/velkcgi.pc.in ${PROJECT_BINARY_DIR}/velkcgi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velkcgi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package
install(EXPORT velkcgiTargets NAMESPACE velkcgi:: DESTINATION ${VELKCGI_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velkcgiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velkcgiConfig.cmake INSTALL_DESTINATION ${VELKCGI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velkcgiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkcgiConfig.cmake
  ${PROJECT_BINARY_DIR}/velkcgiConfigVersion.cmake DESTINATION ${VELKCGI_CMAKE_DIR})
