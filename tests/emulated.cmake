# The tests of a cross build (the presets test-arm64 and test-armhf), which qemu-user runs through
# CMAKE_CROSSCOMPILING_EMULATOR: the unit tests that need neither the wall clock nor a program
# they start themselves (qemu-user can't start another program of the target), and the program
# in web mode under the emulator against this machine's own device simulator. Only a cross
# build includes this file (tests/CMakeLists.txt); a native build has the whole set instead.

# The device simulator of this machine's dev build: a program of the target would need the
# emulator in turn.
set(QUARNO_HOST_SIMULATOR ${CMAKE_SOURCE_DIR}/build/quarno-sim
    CACHE FILEPATH "The device simulator built for this machine, for the emulated web mode test")
# The HTTPS cloud peer of this machine's dev build, for the system call test.
set(QUARNO_HOST_CLOUD_PEER ${CMAKE_SOURCE_DIR}/build/cloud-peer
    CACHE FILEPATH "The cloud peer built for this machine, for the emulated system call test")

# emulated_gtest(<target> [filter]): a test binary's tests, listed and run under the emulator.
function(emulated_gtest target)
  set(filter "*")
  if(ARGC GREATER 1)
    set(filter "${ARGV1}")
  endif()
  gtest_discover_tests(${target} TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
endfunction()

quarno_test(json_test json_test.cpp)
emulated_gtest(json_test)
quarno_test(text_test hexdigits_test.cpp blanks_test.cpp)
emulated_gtest(text_test)
quarno_test(uuid_test uuid_test.cpp)
emulated_gtest(uuid_test)
quarno_test(numfmt_test numfmt_test.cpp)
emulated_gtest(numfmt_test)
quarno_test(argparse_test argparse_test.cpp)
# Not the ones that start the program, nor the death test that starts the test binary again.
emulated_gtest(argparse_test "-ArgparseBinary.*:ArgparseNames.ABadNameStopsTheProgram")
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
quarno_test(bodydecode_test bodydecode_test.cpp)
target_link_libraries(bodydecode_test PRIVATE ZLIB::ZLIB PkgConfig::BROTLIENC)
emulated_gtest(bodydecode_test)
quarno_test(models_test models_test.cpp)
# Not the ones that start the program.
emulated_gtest(models_test "-SettingsFile.startAsPid1*:SettingsFile.startWithALinkThatIsNotFollowed*:UnusableSettingsFile.*")
quarno_test(web_test webframe_test.cpp webserver_test.cpp webmetrics_test.cpp webapi_test.cpp)
target_link_libraries(web_test PRIVATE quarno_embedded)
emulated_gtest(web_test)
quarno_test(programfile_test programfile_test.cpp)
emulated_gtest(programfile_test)

add_test(NAME emulated_web_mode
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/emulated_web_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                 $<TARGET_FILE:quarno> ${QUARNO_HOST_SIMULATOR} ${CMAKE_SOURCE_DIR}/web/build)
set_tests_properties(emulated_web_mode PROPERTIES RESOURCE_LOCK port8000 SKIP_RETURN_CODE 77 TIMEOUT 180)

# The target's system calls (recorded by the emulator) against the unit's filter, the same run
# as the native build's service_syscalls test.
add_test(NAME service_syscalls
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/syscalls_test.sh ${CMAKE_BINARY_DIR}/packaging/quarno.service
                 $<TARGET_FILE:quarno> ${QUARNO_HOST_SIMULATOR} ${QUARNO_HOST_CLOUD_PEER}
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(service_syscalls PROPERTIES RESOURCE_LOCK port8000 SKIP_RETURN_CODE 77 TIMEOUT 300)
