# The tests of a cross build (the presets test-arm64 and test-armhf) beside its unit tests
# (declared EMULATED in tests/CMakeLists.txt), which qemu-user runs through
# CMAKE_CROSSCOMPILING_EMULATOR: the program in web mode under the emulator against this
# machine's own device simulator, and its system calls. Only a cross build includes this file.

# The device simulator of this machine's dev build: a program of the target would need the
# emulator in turn.
set(QUARNO_HOST_SIMULATOR ${CMAKE_SOURCE_DIR}/build/quarno-sim
    CACHE FILEPATH "The device simulator built for this machine, for the emulated web mode test")
# The HTTPS cloud peer of this machine's dev build, for the system call test.
set(QUARNO_HOST_CLOUD_PEER ${CMAKE_SOURCE_DIR}/build/cloud-peer
    CACHE FILEPATH "The cloud peer built for this machine, for the emulated system call test")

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
