# The small text helpers that every parser shares: hexadecimal digits and trimming blanks.
quarno_test(text_test hexdigits_test.cpp blanks_test.cpp)
gtest_discover_tests(text_test)
