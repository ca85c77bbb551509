# The dashboard files compiled into the program.
quarno_test(dashboard_test dashboard_test.cpp)
gtest_discover_tests(dashboard_test)

# The page's translation table, run by Node's test runner where the dashboard is built.
if(QUARNO_WEB AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  find_program(NODE node REQUIRED)
  add_test(NAME dashboard_i18n
           COMMAND ${NODE} --test ${CMAKE_SOURCE_DIR}/web/test/I18n.test.js)
endif()
