# The device link against the device simulator, the console monitor end to end, and the
# poller's reading of the "~G" answer.

add_executable(serial_probe serial_probe.cpp)
target_link_libraries(serial_probe PRIVATE quarno_core)

quarno_test(serial_test serial_test.cpp)
target_compile_definitions(serial_test PRIVATE SERIAL_PROBE="$<TARGET_FILE:serial_probe>")
add_dependencies(serial_test serial_probe)
gtest_discover_tests(serial_test)

quarno_test(console_test console_test.cpp)
gtest_discover_tests(console_test)

quarno_test(temperature_test temperature_test.cpp)
gtest_discover_tests(temperature_test)
