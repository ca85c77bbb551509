# The system calls of the real program in web and console mode, with the device simulator and
# the HTTPS cloud peer, against the unit's SystemCallFilter= (tests/syscalls_test.sh). Only in
# the builds that are installed: a sanitizer's runtime makes calls of its own.
if(TARGET cloud-peer AND NOT QUARNO_SANITIZE AND NOT QUARNO_SANITIZE_THREAD)
  add_test(NAME service_syscalls
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/syscalls_test.sh
                   ${CMAKE_BINARY_DIR}/packaging/quarno.service
                   $<TARGET_FILE:quarno> $<TARGET_FILE:quarno-sim> $<TARGET_FILE:cloud-peer>)
  set_tests_properties(service_syscalls PROPERTIES RESOURCE_LOCK port8000 SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
