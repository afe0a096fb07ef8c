# Install layout and the Debian package: binary, manual page, bash completion, copyright.
include(GNUInstallDirs)

set(KADENCE_MAINTAINER "The kadence developers <kadence@example.org>"
  CACHE STRING "Maintainer of the Debian package, also named in its changelog")

# Directories that install creates get 0755 whatever the umask of the one who builds.
set(kadence_dir_permissions
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${kadence_dir_permissions})

# Debian policy wants manual pages compressed with gzip -9n: no name, no time stamp, so the
# package is the same byte for byte on every build.
set(kadence_manpage ${PROJECT_SOURCE_DIR}/docs/kadence.1)
set(kadence_manpage_gz ${PROJECT_BINARY_DIR}/kadence.1.gz)
find_program(KADENCE_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${kadence_manpage_gz}
  COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${KADENCE_GZIP} ${kadence_manpage}
          ${kadence_manpage_gz}
  DEPENDS ${kadence_manpage}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(kadence_manpage ALL DEPENDS ${kadence_manpage_gz})

# A Debian package of a native tool carries its changelog as changelog.gz, compressed the same way.
set(kadence_changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/docs/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${kadence_changelog_gz}
  COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh ${KADENCE_GZIP} ${PROJECT_BINARY_DIR}/changelog
          ${kadence_changelog_gz}
  DEPENDS ${PROJECT_BINARY_DIR}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(kadence_changelog ALL DEPENDS ${kadence_changelog_gz})

# The build's own paths stay out of the objects (debugging data, file names in messages), so that
# builds in different directories give the same binary, build ID included. Both directories
# become "."; the compiler tries the last map first, so a build directory inside the source
# directory gets its own map, not the source directory's.
set(kadence_prefix_maps
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
target_compile_options(kadence_lib PUBLIC ${kadence_prefix_maps})

# Programs are installed stripped of symbols, debugging data and the compiler's .comment notes,
# by cmake --install and in the package alike. The destination is relative to the prefix.
function(kadence_install_program target destination)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  if(CMAKE_STRIP)
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
      COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()

kadence_install_program(kadence ${CMAKE_INSTALL_BINDIR})
install(FILES ${kadence_manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/kadence
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/zsh-completion/_kadence
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright ${kadence_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

if(kadence_static_link)
  # The binary is linked statically on purpose (CMakeLists.txt); lintian is told so. The override
  # means nothing outside a Debian package, so only the package installs it (the debian component,
  # left out of a plain cmake --install).
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/lintian/kadence
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT debian EXCLUDE_FROM_ALL)
  # A static binary carries code of the C and C++ libraries, so the package names their source
  # packages in Built-Using. The link map tells which archives the linker took code from; each link
  # writes their source packages and versions down (cmake/BuiltUsing.cmake).
  set(kadence_link_map ${PROJECT_BINARY_DIR}/kadence.map)
  set(kadence_built_using ${PROJECT_BINARY_DIR}/kadence.built-using)
  target_link_options(kadence PRIVATE -Wl,-Map=${kadence_link_map})
  add_custom_command(TARGET kadence POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMAP=${kadence_link_map} -DOUTPUT=${kadence_built_using}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuiltUsing.cmake
    VERBATIM)
endif()

# The Debian package: cmake --build <build> --target package, or cpack in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kadence developers")
set(CPACK_PACKAGE_CONTACT ${KADENCE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${kadence_dir_permissions})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run a command at a reduced CPU and disk I/O intensity")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KADENCE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary on the Description line and this text below it.
set(CPACK_PACKAGE_DESCRIPTION
  "kadence starts jobs such as scans at one of seven CPU and I/O intensity
levels. It picks the first limiting method the host supports (kernel
resource containers, a cgroup version 1 group chosen by a key, or the
process nice value and I/O priority), applies the limits of the two
levels and then becomes the command, keeping its process id, streams
and environment.")
# lsblk lists the disks that the cgroup method throttles; it came with util-linux 2.19. The
# package is essential, so policy wants the dependency versioned.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "util-linux (>= 2.19)")
find_program(KADENCE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KADENCE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-shlibdeps, name the libraries a dynamically linked binary needs by hand.
  if(NOT kadence_static_link)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6, libstdc++6, libgcc-s1")
  endif()
endif()
# Two builds of one commit give the same package byte for byte: every time in it is the commit's
# (cmake/CPackProject.cmake), every file in it carries that time (cmake/CPackStage.cmake), and
# the archives list their members in name order.
set(CPACK_KADENCE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_KADENCE_CHANGELOG ${PROJECT_BINARY_DIR}/changelog)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackStage.cmake)
# CPack writes no Built-Using field: the package gets it afterwards (cmake/CPackBuiltUsing.cmake).
if(kadence_static_link)
  set(CPACK_KADENCE_BUILT_USING ${kadence_built_using})
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackBuiltUsing.cmake)
endif()
# Everything a plain install puts, and the files only the package carries.
set(CPACK_INSTALL_CMAKE_PROJECTS
  ${PROJECT_BINARY_DIR} ${PROJECT_NAME} ALL /
  ${PROJECT_BINARY_DIR} ${PROJECT_NAME} debian /)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")
include(CPack)

if(KADENCE_TESTS)
  add_test(NAME package_contents
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check_package.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  add_test(NAME package_completion
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/completion_test.sh
            ${PROJECT_SOURCE_DIR}/contrib/bash-completion/kadence)
  set_tests_properties(package_contents package_completion PROPERTIES
    LABELS package SKIP_RETURN_CODE 77)
endif()
