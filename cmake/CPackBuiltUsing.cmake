# Run by cpack after it built the Debian package of a statically linked binary: adds the
# Built-Using field that CPack cannot write, naming the source packages whose code the link took
# (cmake/BuiltUsing.cmake wrote them down at link time). dpkg-deb rebuilds the package from its
# unpacked tree, with the same time stamps (SOURCE_DATE_EPOCH) and compression.
file(READ "${CPACK_KADENCE_BUILT_USING}" kadence_built_using)
if(kadence_built_using STREQUAL "")
  return()
endif()
foreach(kadence_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT kadence_deb MATCHES "\\.deb$")
    continue()
  endif()
  set(kadence_tree "${CPACK_TOPLEVEL_DIRECTORY}/built-using")
  file(REMOVE_RECURSE "${kadence_tree}")
  execute_process(COMMAND dpkg-deb --raw-extract ${kadence_deb} ${kadence_tree}
    COMMAND_ERROR_IS_FATAL ANY)
  # Fields stay in CPack's order, which is by name: Built-Using goes right after Architecture.
  file(READ "${kadence_tree}/DEBIAN/control" kadence_control)
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Built-Using: ${kadence_built_using}\n"
    kadence_control "${kadence_control}")
  file(WRITE "${kadence_tree}/DEBIAN/control" "${kadence_control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${kadence_tree} ${kadence_deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${kadence_tree}")
endforeach()
