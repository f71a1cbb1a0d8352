# The end-to-end tests install the built library (cmake --install with
# DESTDIR), build examples/cgi against it with pkg-config and serve it with
# lighttpd; building the suite builds what the installation takes.
add_dependencies(${SUITE_TARGET} velkcgi velkplatform)
file(GLOB E2E_STANDIN_TOOLS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/standin/tools/*.cc)
foreach(tool ${E2E_STANDIN_TOOLS})
  get_filename_component(tool_name ${tool} NAME_WE)
  add_dependencies(${SUITE_TARGET} ${tool_name})
endforeach()
# The browser driver is installed by npm into the build tree: its package
# files and the scripts that import it (every browser/*.mjs) are copied to
# <build>/e2e-browser.
file(GLOB E2E_BROWSER_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/browser/*.mjs)
foreach(f ${CMAKE_CURRENT_LIST_DIR}/browser/package.json
    ${CMAKE_CURRENT_LIST_DIR}/browser/package-lock.json ${E2E_BROWSER_SCRIPTS})
  get_filename_component(name ${f} NAME)
  configure_file(${f} ${PROJECT_BINARY_DIR}/e2e-browser/${name} COPYONLY)
endforeach()
# The flows through velkwarm, the warm server (warm_test.cc).
if(TARGET velkwarm)
  add_dependencies(${SUITE_TARGET} velkwarm)
  target_compile_definitions(${SUITE_TARGET} PRIVATE
    VELKCGI_E2E_WARM_SERVER="$<TARGET_FILE:velkwarm>")
else()
  target_compile_definitions(${SUITE_TARGET} PRIVATE VELKCGI_E2E_WARM_SERVER="")
endif()
