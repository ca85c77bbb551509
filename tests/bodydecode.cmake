# Posted settings bodies in memory; the brotli encoder makes the compressed test bodies.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
quarno_test(bodydecode_test bodydecode_test.cpp)
target_link_libraries(bodydecode_test PRIVATE ZLIB::ZLIB PkgConfig::BROTLIENC)
gtest_discover_tests(bodydecode_test)
