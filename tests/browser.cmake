# The dashboard in Debian's headless Chromium (driven by playwright-core from tests/browser),
# served by the real program against the device simulator and the HTTPS cloud peer. Only where
# the dashboard is built: the sanitizer builds embed none of their own.
if(QUARNO_WEB AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  find_program(NODE node REQUIRED)
  find_program(NPM npm REQUIRED)

  # The cloud peer of the C++ tests as a program that the browser tests steer.
  add_executable(cloud-peer cloud_peer_tool.cpp)
  target_link_libraries(cloud-peer PRIVATE quarno_warnings quarno_test_support)
  set_target_properties(cloud-peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

  # playwright-core, from the committed lockfile; installed by the build, which runs before the
  # tests and with the network that they don't have.
  set(browser_dir ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set(browser_npm_stamp ${CMAKE_BINARY_DIR}/browser-npm-ci.stamp)
  add_custom_command(
    OUTPUT ${browser_npm_stamp}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/npm-ci.sh ${NPM}
    COMMAND ${CMAKE_COMMAND} -E touch ${browser_npm_stamp}
    DEPENDS ${browser_dir}/package.json ${browser_dir}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/npm-ci.sh
    WORKING_DIRECTORY ${browser_dir}
    COMMENT "Installing the browser tests' npm packages"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(browser_test_packages ALL DEPENDS ${browser_npm_stamp})

  file(GLOB browser_tests CONFIGURE_DEPENDS ${browser_dir}/*.test.js)
  foreach(test_file IN LISTS browser_tests)
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME browser_${test_name}
             COMMAND ${browser_dir}/run-isolated.sh ${NODE} ${test_file})
    set_tests_properties(browser_${test_name} PROPERTIES
      RESOURCE_LOCK port8000
      SKIP_RETURN_CODE 77
      TIMEOUT 600
      ENVIRONMENT "QUARNO_BIN=$<TARGET_FILE:quarno>;QUARNO_SIM=$<TARGET_FILE:quarno-sim>;QUARNO_CLOUD_PEER=$<TARGET_FILE:cloud-peer>;QUARNO_WEB_BUILD=${CMAKE_SOURCE_DIR}/web/build;QUARNO_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots")
  endforeach()
endif()
