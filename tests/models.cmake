quarno_test(models_test models_test.cpp)
gtest_discover_tests(models_test)
