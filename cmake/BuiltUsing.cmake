# The Built-Using value of a statically linked program, from its link map: the Debian source
# packages, with their versions, of the archives the linker took members from and of the start-up
# objects it loaded, such as "gcc-12 (= 12.2.0-14), glibc (= 2.36-9)". Files that no installed
# package owns (the project's own library) are left out; without dpkg the value is empty.
#   cmake -DMAP=<link map> -DOUTPUT=<file> -P BuiltUsing.cmake
if(NOT MAP OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DMAP=<link map> -DOUTPUT=<file> -P BuiltUsing.cmake")
endif()

# GNU ld's map: "/path/libc.a(member.o)" starts each entry of its list of archive members it
# included; "LOAD /path/crt1.o" names an object file given to the linker. lld's map names every
# input section it placed after its address, size and alignment: "/path/libc.a(member.o):(.text)"
# or "/path/crt1.o:(.text)".
set(lld_entry "^ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9]+ +")
file(STRINGS ${MAP} members REGEX "^/[^ ()]+\\.a\\(")
file(STRINGS ${MAP} objects REGEX "^LOAD /[^ ]+\\.o$")
file(STRINGS ${MAP} sections REGEX "${lld_entry}/[^ ()]+\\.(a\\(|o:\\()")
set(inputs "")
foreach(line IN LISTS members objects sections)
  string(REGEX REPLACE "${lld_entry}|^LOAD " "" path "${line}")
  string(REGEX REPLACE ":\\(.*$" "" path "${path}")
  string(REGEX REPLACE "\\.a\\(.*$" ".a" path "${path}")
  list(APPEND inputs ${path})
endforeach()
list(REMOVE_DUPLICATES inputs)
set(paths "")
foreach(path IN LISTS inputs)
  file(REAL_PATH "${path}" path)
  list(APPEND paths ${path})
endforeach()
list(REMOVE_DUPLICATES paths)

set(sources "")
find_program(dpkg_query dpkg-query)
if(dpkg_query AND paths)
  # One line per owned path: "pkg[:arch][, pkg...]: /path", besides lines on diversions. Unowned
  # paths fail the call; the lines of the others are still printed.
  execute_process(COMMAND ${dpkg_query} --search ${paths}
    OUTPUT_VARIABLE owners ERROR_QUIET)
  string(REGEX MATCHALL "[^\n]+" owners "${owners}")
  set(packages "")
  foreach(line IN LISTS owners)
    if(NOT line MATCHES "^[^ ,:]+(:[^ ,:]+)?(, [^ ,:]+(:[^ ,:]+)?)*: /")
      continue()
    endif()
    string(REGEX REPLACE ": /.*$" "" names "${line}")
    string(REPLACE ", " ";" names "${names}")
    list(APPEND packages ${names})
  endforeach()
  list(REMOVE_DUPLICATES packages)
  if(packages)
    execute_process(COMMAND ${dpkg_query} --show
      "--showformat=\${source:Package} (= \${source:Version})\n" ${packages}
      OUTPUT_VARIABLE sources COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[^\n]+" sources "${sources}")
    list(REMOVE_DUPLICATES sources)
    list(SORT sources)
    list(JOIN sources ", " sources)
  endif()
endif()
file(WRITE ${OUTPUT} "${sources}")
