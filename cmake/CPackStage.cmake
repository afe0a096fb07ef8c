# Run by cpack on the staged files before it archives them. Every file and directory gets the
# package's time (SOURCE_DATE_EPOCH, cmake/CPackProject.cmake): cpack only lowers later times to
# it, so a file older than the commit would otherwise keep its own time, which differs between
# checkouts.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()
file(GLOB_RECURSE kadence_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
if(kadence_staged)
  execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} ${kadence_staged}
    COMMAND_ERROR_IS_FATAL ANY)
endif()
