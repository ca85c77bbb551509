# The Debian package that cpack makes from this build (tests/package_test.sh), the installs of
# the build (tests/install_test.sh), and the service's
# command run the way systemd runs it (tests/service_test.sh), on port 8000. The package is made
# for the prefix /usr, which the presets set, and never from a sanitizer build.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT QUARNO_SANITIZE AND NOT QUARNO_SANITIZE_THREAD)
  add_test(NAME package_deb
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${CMAKE_BINARY_DIR}
                   ${QUARNO_INSTALL_BINARY} ${CMAKE_INSTALL_FULL_BINDIR}/quarno-sim
                   ${CMAKE_INSTALL_FULL_MANDIR}/man1/quarno.1.gz
                   ${CMAKE_INSTALL_FULL_MANDIR}/man1/quarno-sim.1.gz
                   ${QUARNO_INSTALL_UNIT} ${QUARNO_DEFAULT_FILE}
                   ${CMAKE_INSTALL_FULL_DOCDIR}/copyright ${CMAKE_INSTALL_FULL_DOCDIR}/changelog.gz
                   ${CMAKE_INSTALL_FULL_DATAROOTDIR}/lintian/overrides/quarno)
  # A cross build's package is the target's (cmake/Install.cmake), a native one the machine's.
  set(package_architecture ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  if(NOT package_architecture)
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE package_architecture
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set_tests_properties(package_deb PROPERTIES TIMEOUT 300 RESOURCE_LOCK install_manifest
                       ENVIRONMENT QUARNO_PACKAGE_ARCHITECTURE=${package_architecture})

  # The container image made from the package (scripts/image), run by podman as its users run
  # it (tests/container_test.sh), in a network of its own. Only the machine's own architecture
  # here: scripts/test-cross runs a foreign image's test under emulation.
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME container_image
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/container_test.sh ${CMAKE_BINARY_DIR}
                     $<TARGET_FILE:quarno-sim>)
    set_tests_properties(container_image PROPERTIES TIMEOUT 900 RESOURCE_LOCK install_manifest
                         SKIP_RETURN_CODE 77)
  endif()
endif()

# The package's version rises with every commit (cmake/PackageVersion.cmake, on a throwaway
# repository).
add_test(NAME package_version
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package_version_test.sh ${CMAKE_SOURCE_DIR}/cmake/PackageVersion.cmake)
set_tests_properties(package_version PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

# Installs of this build tree to another prefix and staged with DESTDIR write nothing outside
# it (tests/install_test.sh). cpack and cmake --install both write the build's
# install_manifest.txt, hence the lock.
add_test(NAME install_prefix
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_INSTALL_PREFIX})
set_tests_properties(install_prefix PROPERTIES TIMEOUT 120 RESOURCE_LOCK install_manifest)

# The program itself runs here only when it is the machine's own.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME service_command
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/service_test.sh
                   ${CMAKE_BINARY_DIR}/packaging/quarno.service
                   ${CMAKE_SOURCE_DIR}/packaging/quarno.default
                   $<TARGET_FILE:quarno> $<TARGET_FILE:quarno-sim>)
  set_tests_properties(service_command PROPERTIES RESOURCE_LOCK port8000 SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
