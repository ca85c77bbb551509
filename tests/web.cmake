# The web server in-process, on free ports.
quarno_test(web_test web_test.cpp)
gtest_discover_tests(web_test)
