# The web server in-process, on free ports: one file per module (frame, transport, metrics
# page, API); the API's tests reach an HTTPS peer as the cloud service. And the real program in
# web mode on port 8000: its wiring, and the API against the simulator and the peer.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)  # compressed bodies to post

quarno_test(web_test webframe_test.cpp webserver_test.cpp webmetrics_test.cpp webscrape_test.cpp webapi_test.cpp)
target_link_libraries(web_test PRIVATE quarno_embedded)
gtest_discover_tests(web_test DISCOVERY_TIMEOUT 30)

quarno_test(web_e2e_test web_e2e_test.cpp)
target_link_libraries(web_e2e_test PRIVATE quarno_embedded)
gtest_discover_tests(web_e2e_test PROPERTIES RESOURCE_LOCK port8000)

quarno_test(webapi_e2e_test webapi_e2e_test.cpp)
target_link_libraries(webapi_e2e_test PRIVATE ZLIB::ZLIB PkgConfig::BROTLIENC)
gtest_discover_tests(webapi_e2e_test PROPERTIES RESOURCE_LOCK port8000 DISCOVERY_TIMEOUT 30)
