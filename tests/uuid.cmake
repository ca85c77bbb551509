quarno_test(uuid_test uuid_test.cpp)
gtest_discover_tests(uuid_test)
