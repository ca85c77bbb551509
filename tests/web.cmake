# The web server in-process, on free ports: one file per module (frame, transport, metrics
# page, API). And the real program in web mode on port 8000.
quarno_test(web_test webframe_test.cpp webserver_test.cpp webmetrics_test.cpp webapi_test.cpp)
gtest_discover_tests(web_test)

quarno_test(web_e2e_test web_e2e_test.cpp)
gtest_discover_tests(web_e2e_test PROPERTIES RESOURCE_LOCK port8000)
