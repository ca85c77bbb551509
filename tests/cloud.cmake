# The cloud link against an HTTPS peer on 127.0.0.1 (OpenSSL) with a throwaway authority made
# by the openssl command line.
find_package(OpenSSL REQUIRED)
quarno_test(cloud_test cloud_test.cpp cloud_report_test.cpp cloud_peer.cpp)
target_link_libraries(cloud_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)
gtest_discover_tests(cloud_test DISCOVERY_TIMEOUT 30)
