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
# files and the script that imports it are copied to <build>/e2e-browser.
foreach(f package.json package-lock.json login_upload.mjs admin_flows.mjs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/browser/${f} ${PROJECT_BINARY_DIR}/e2e-browser/${f}
    COPYONLY)
endforeach()
