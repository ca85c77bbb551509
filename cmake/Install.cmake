# Install rules and the Debian package.
#
# cmake --install puts everything below the prefix: quarno and quarno-sim in bin/, their
# manual pages, the systemd unit quarno.service in lib/systemd/system and the service's
# environment file in etc/default/quarno. Only the prefix /usr has the distribution's own
# places instead: the unit in systemd's unit directory (pkg-config's systemdsystemunitdir,
# Debian 12: /lib/systemd/system) and /etc/default/quarno. The prefix that counts is the one
# of the install itself, so `cmake --install build --prefix DIR` and staged installs
# (DESTDIR=...) write nothing outside DIR. cpack packs the /usr install as a Debian package,
# with the maintainer scripts of packaging/debian.
#
# The unit names the installed program and environment file: it is made at install time for
# the prefix installed to. The manual page names them as configured, so a package is made with
# the prefix it was configured for (the presets use /usr).

include(GNUInstallDirs)

set(QUARNO_PACKAGE_MAINTAINER "quarno developers <quarno@example.org>"
    CACHE STRING "The Debian package's maintainer, as name <address>")

# The distribution's unit directory, for installs to the prefix /usr.
set(unit_dir /lib/systemd/system)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
  if(systemd_unit_dir)
    set(unit_dir ${systemd_unit_dir})
  endif()
endif()
# A unit directory that is still the default follows a later change of systemd's; one set by
# hand stays.
if(NOT DEFINED QUARNO_SYSTEMD_UNIT_DIR OR QUARNO_SYSTEMD_UNIT_DIR STREQUAL "${QUARNO_SYSTEMD_UNIT_DIR_DEFAULT}")
  set(QUARNO_SYSTEMD_UNIT_DIR ${unit_dir} CACHE PATH
      "Where quarno.service is installed when the prefix is /usr (other prefixes: <prefix>/lib/systemd/system)" FORCE)
endif()
set(QUARNO_SYSTEMD_UNIT_DIR_DEFAULT ${unit_dir} CACHE INTERNAL "the unit directory's default")

# The installed paths for the configured prefix (the manual page, the package's tests).
# (cmake/InstallService.cmake makes the same choice at install time.)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUARNO_INSTALL_UNIT ${QUARNO_SYSTEMD_UNIT_DIR}/quarno.service)
  set(QUARNO_DEFAULT_FILE /etc/default/quarno)
else()
  set(QUARNO_INSTALL_UNIT ${CMAKE_INSTALL_PREFIX}/lib/systemd/system/quarno.service)
  set(QUARNO_DEFAULT_FILE ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/default/quarno)
endif()
set(QUARNO_INSTALL_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/quarno)
# SOURCE_DATE_EPOCH, when set, fixes the date for reproducible packages.
string(TIMESTAMP QUARNO_MAN_DATE "%Y-%m-%d" UTC)

# The package's version (cmake/PackageVersion.cmake): 1.0.0+git<commits>.<hash>, higher with
# every commit; a commit makes the next build configure again. The program's own texts keep
# the project's version.
include(cmake/PackageVersion.cmake)
quarno_package_version(QUARNO_PACKAGE_VERSION ${CMAKE_SOURCE_DIR} 1.0.0)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUARNO_PACKAGE_VERSION_DEPENDS})
message(STATUS "The package's version: ${QUARNO_PACKAGE_VERSION}")

set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/quarno.service.in ${packaging_dir}/quarno.service @ONLY)
configure_file(packaging/debian/conffiles.in ${packaging_dir}/debian/conffiles @ONLY)
configure_file(packaging/debian/changelog.in ${packaging_dir}/changelog @ONLY)

# Manual pages and the changelog are installed compressed, without name or time stamp.
find_program(GZIP gzip REQUIRED)
set(compressed_docs)
foreach(page quarno.1 quarno-sim.1)
  configure_file(packaging/${page}.in ${packaging_dir}/${page} @ONLY)
  list(APPEND compressed_docs ${packaging_dir}/${page}.gz)
endforeach()
foreach(doc IN LISTS compressed_docs)
  string(REGEX REPLACE "\\.gz$" "" source ${doc})
  add_custom_command(OUTPUT ${doc}
    COMMAND ${GZIP} -9nkf ${source}
    DEPENDS ${source}
    VERBATIM)
endforeach()
add_custom_command(OUTPUT ${packaging_dir}/changelog.gz
  COMMAND ${GZIP} -9nkf ${packaging_dir}/changelog
  DEPENDS ${packaging_dir}/changelog
  VERBATIM)
add_custom_target(quarno_docs ALL DEPENDS ${compressed_docs} ${packaging_dir}/changelog.gz)

install(TARGETS quarno quarno-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${compressed_docs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The unit and the environment file: their places and the unit's paths follow the prefix of
# the install (cmake/InstallService.cmake).
install(CODE "
set(quarno_unit_template [[${CMAKE_SOURCE_DIR}/packaging/quarno.service.in]])
set(quarno_unit_output [[${packaging_dir}/install/quarno.service]])
set(quarno_default_file [[${CMAKE_SOURCE_DIR}/packaging/quarno.default]])
set(quarno_distribution_unit_dir [[${QUARNO_SYSTEMD_UNIT_DIR}]])
set(quarno_bindir [[${CMAKE_INSTALL_BINDIR}]])
set(quarno_sysconfdir [[${CMAKE_INSTALL_SYSCONFDIR}]])
include([[${CMAKE_SOURCE_DIR}/cmake/InstallService.cmake]])
")
install(FILES packaging/debian/copyright ${packaging_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME quarno)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarno)
set(CPACK_PACKAGE_VERSION ${QUARNO_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "quarno developers")
set(CPACK_PACKAGE_CONTACT ${QUARNO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitor for the QUARNO-1 temperature sensor")
set(CPACK_PACKAGE_DESCRIPTION "\
quarno talks to a QUARNO-1 over its serial port, reads the temperature every
two seconds, keeps its settings in a JSON file, reports the device's state to
the maker's cloud service and serves a browser dashboard with a small HTTP API
on port 8000. The package runs it as the service quarno.service, installed
disabled, and includes the device simulator quarno-sim for trials without a
device.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${packaging_dir}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A cross build's package is the target's: its architecture follows from the target's GNU type,
# and dpkg-shlibdeps, told that architecture through DEB_HOST_ARCH while cpack runs, reads the
# program with the target's objdump and names the target's library packages in Depends.
if(CMAKE_CROSSCOMPILING)
  find_program(DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
  execute_process(COMMAND ${DPKG_ARCHITECTURE} --host-type ${CMAKE_LIBRARY_ARCHITECTURE} --query DEB_HOST_ARCH
                  OUTPUT_VARIABLE target_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${target_architecture})
  file(CONFIGURE OUTPUT ${packaging_dir}/cpack-target.cmake
       CONTENT "set(ENV{DEB_HOST_ARCH} ${target_architecture})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${packaging_dir}/cpack-target.cmake)
endif()
include(CPack)
