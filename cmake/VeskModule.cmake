# vesk_add_module(<name> <folder> <sources...>)
#
# Builds one extension module as build/pack/<folder>/<name><EXT_SUFFIX>.
# The shared library exports exactly one symbol, PyInit_<name>: everything is
# compiled with hidden visibility and the linker version script hides the rest.
# `cmake --install build --prefix DIR` puts it in DIR/<folder>/, the same layout;
# nothing else of the build is installed.

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE VESK_EXT_SUFFIX
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(VESK_PACK_DIR "${CMAKE_BINARY_DIR}/pack")

function(vesk_add_module name folder)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE vesk_toolkit)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}.version")
  # (written only when its text changes, so that configuring again relinks nothing)
  file(CONFIGURE OUTPUT "${script}" CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE
    "LINKER:--version-script=${script}"
    "LINKER:--exclude-libs,ALL")
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX "${VESK_EXT_SUFFIX}"
    LINK_DEPENDS "${script}"
    LIBRARY_OUTPUT_DIRECTORY "${VESK_PACK_DIR}/${folder}")
  install(TARGETS ${name} LIBRARY DESTINATION "${folder}")
endfunction()
