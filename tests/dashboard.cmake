# The page's pure pieces (translation table, text rules), run by Node's test runner where the
# dashboard is built.
if(QUARNO_WEB AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  find_program(NODE node REQUIRED)
  file(GLOB page_unit_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/test/*.test.js)
  foreach(test_file IN LISTS page_unit_tests)
    get_filename_component(test_name ${test_file} NAME_WE)
    string(TOLOWER ${test_name} test_name)
    add_test(NAME dashboard_${test_name} COMMAND ${NODE} --test ${test_file})
  endforeach()
endif()
