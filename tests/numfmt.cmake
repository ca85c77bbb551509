quarno_test(numfmt_test numfmt_test.cpp)
gtest_discover_tests(numfmt_test)
