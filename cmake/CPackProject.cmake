# Included by cpack before it builds a package. Fixes the time that the package records (file
# times, archive headers) so that two builds of one commit are the same byte for byte: the
# SOURCE_DATE_EPOCH of the caller, or else the time of the commit checked out in the source
# directory, or else, outside a git checkout, the date of the changelog's latest entry.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()

set(kadence_epoch "")
find_program(kadence_git git)
if(kadence_git)
  # Only the source directory's own repository counts, not one that happens to enclose it.
  execute_process(COMMAND ${kadence_git} -C ${CPACK_KADENCE_SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE kadence_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE kadence_rc)
  if(kadence_rc EQUAL 0)
    file(REAL_PATH "${kadence_top}" kadence_top)
    file(REAL_PATH "${CPACK_KADENCE_SOURCE_DIR}" kadence_src)
  endif()
  if(kadence_rc EQUAL 0 AND kadence_top STREQUAL kadence_src)
    execute_process(COMMAND ${kadence_git} -C ${CPACK_KADENCE_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE kadence_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

if(NOT kadence_epoch MATCHES "^[0-9]+$")
  # The trailer line of the latest entry: " -- Name <address>  Mon, 05 Jan 2026 12:00:00 +0000".
  file(STRINGS ${CPACK_KADENCE_CHANGELOG} kadence_trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" kadence_date "${kadence_trailer}")
  execute_process(COMMAND date -u -d "${kadence_date}" +%s
    OUTPUT_VARIABLE kadence_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

if(kadence_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${kadence_epoch})
else()
  message(WARNING "No commit time and no changelog date: the package records the build time")
endif()
