quarno_test(json_test json_test.cpp)
gtest_discover_tests(json_test)
