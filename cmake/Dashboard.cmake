# Builds the dashboard (web/ -> web/build) and compiles every file of web/build into the program;
# compiles in the metrics page (web/monitor, written by hand, nothing to build) the same way.
#
# npm ci runs when package.json or package-lock.json changes, or when node_modules is gone; the
# Vite build runs when anything under web/src, web/public or web/plugins, the page document or
# the build configuration changes, or when web/build/index.html is missing. The embedding step
# runs after every dashboard build and rewrites the generated source only when its content changed.
#
# With QUARNO_WEB off (the sanitizer and fuzz builds) nothing is built: whatever web/build holds
# (possibly nothing) is embedded, and embedded again whenever its files change.

set(QUARNO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QUARNO_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
set(QUARNO_MONITOR_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_monitor.cpp)
set(dashboard_stamp ${CMAKE_BINARY_DIR}/dashboard.stamp)

if(QUARNO_WEB AND EXISTS ${QUARNO_WEB_DIR}/package.json)
  find_program(NPM npm REQUIRED)
  set(npm_stamp ${CMAKE_BINARY_DIR}/npm-ci.stamp)
  # npm's progress and errors go straight to the terminal (USES_TERMINAL: not held back by
  # the build tool until the step ends); an unreachable registry fails within a minute, with
  # a message that says so (cmake/npm-ci.sh).
  add_custom_command(
    OUTPUT ${npm_stamp} ${QUARNO_WEB_DIR}/node_modules/.package-lock.json
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/npm-ci.sh ${NPM}
    COMMAND ${CMAKE_COMMAND} -E touch ${npm_stamp}
    DEPENDS ${QUARNO_WEB_DIR}/package.json ${QUARNO_WEB_DIR}/package-lock.json
            ${CMAKE_SOURCE_DIR}/cmake/npm-ci.sh
    WORKING_DIRECTORY ${QUARNO_WEB_DIR}
    COMMENT "Installing the dashboard's npm packages"
    USES_TERMINAL
    VERBATIM)
  file(GLOB_RECURSE dashboard_sources CONFIGURE_DEPENDS
    ${QUARNO_WEB_DIR}/src/* ${QUARNO_WEB_DIR}/public/* ${QUARNO_WEB_DIR}/plugins/*)
  # Top-level files only: a recursive glob would also walk node_modules and web/build.
  file(GLOB dashboard_config CONFIGURE_DEPENDS
    ${QUARNO_WEB_DIR}/index.html ${QUARNO_WEB_DIR}/*.config.js ${QUARNO_WEB_DIR}/*.config.cjs)
  list(APPEND dashboard_sources ${dashboard_config})
  add_custom_command(
    OUTPUT ${dashboard_stamp} ${QUARNO_WEB_DIR}/build/index.html
    # An old browser-support table only makes autoprefixer nag; the build stays the same.
    COMMAND ${CMAKE_COMMAND} -E env BROWSERSLIST_IGNORE_OLD_DATA=1 ${NPM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${dashboard_stamp}
    DEPENDS ${npm_stamp} ${dashboard_sources}
    WORKING_DIRECTORY ${QUARNO_WEB_DIR}
    COMMENT "Building the dashboard"
    VERBATIM)
  set(embedded_inputs ${dashboard_stamp})
  # The dashboard alone, for the cross builds that embed it (scripts/package).
  add_custom_target(quarno_dashboard DEPENDS ${dashboard_stamp})
else()
  file(GLOB_RECURSE embedded_inputs CONFIGURE_DEPENDS ${QUARNO_WEB_DIR}/build/*)
endif()

add_custom_command(
  OUTPUT ${QUARNO_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DDIR=web/build -DOUT=${QUARNO_EMBEDDED_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${embedded_inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding web/build"
  VERBATIM)

file(GLOB_RECURSE monitor_inputs CONFIGURE_DEPENDS ${QUARNO_WEB_DIR}/monitor/*)
add_custom_command(
  OUTPUT ${QUARNO_MONITOR_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DDIR=web/monitor -DOUT=${QUARNO_MONITOR_SOURCE}
          -DFUNCTION=embeddedMonitorFiles -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${monitor_inputs} ${QUARNO_WEB_DIR}/monitor/monitor.html ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding web/monitor"
  VERBATIM)

# The files are string literals far beyond the length that ISO C++ promises to support; both
# compilers here take them.
set_source_files_properties(${QUARNO_EMBEDDED_SOURCE} ${QUARNO_MONITOR_SOURCE}
  PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
