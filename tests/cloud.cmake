# The cloud link against an HTTPS peer on 127.0.0.1 (support/cloud_peer.*) with a throwaway
# authority made by the openssl command line.
quarno_test(cloud_test cloud_test.cpp cloud_report_test.cpp)
gtest_discover_tests(cloud_test DISCOVERY_TIMEOUT 30)
