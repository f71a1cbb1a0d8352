# The end-to-end tests install the built library (cmake --install with
# DESTDIR), build examples/cgi against it with pkg-config and serve it with
# lighttpd; building the suite builds what the installation takes.
add_dependencies(${SUITE_TARGET} velkcgi velkplatform)
file(GLOB E2E_STANDIN_TOOLS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/standin/tools/*.cc)
foreach(tool ${E2E_STANDIN_TOOLS})
  get_filename_component(tool_name ${tool} NAME_WE)
  add_dependencies(${SUITE_TARGET} ${tool_name})
endforeach()
