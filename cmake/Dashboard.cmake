# Builds the dashboard (web/ -> web/build) and compiles every file of web/build into the program.
#
# npm ci runs when package-lock.json changes; the Vite build runs when anything under web/src,
# web/public or the build configuration changes. The embedding step runs after every dashboard
# build and rewrites the generated source only when its content changed.

set(QUARNO_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QUARNO_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
set(dashboard_stamp ${CMAKE_BINARY_DIR}/dashboard.stamp)

if(QUARNO_WEB AND EXISTS ${QUARNO_WEB_DIR}/package.json)
  find_program(NPM npm REQUIRED)
  set(npm_stamp ${CMAKE_BINARY_DIR}/npm-ci.stamp)
  add_custom_command(
    OUTPUT ${npm_stamp}
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${npm_stamp}
    DEPENDS ${QUARNO_WEB_DIR}/package.json ${QUARNO_WEB_DIR}/package-lock.json
    WORKING_DIRECTORY ${QUARNO_WEB_DIR}
    COMMENT "Installing the dashboard's npm packages")
  file(GLOB_RECURSE dashboard_sources CONFIGURE_DEPENDS
    ${QUARNO_WEB_DIR}/src/* ${QUARNO_WEB_DIR}/public/*
    ${QUARNO_WEB_DIR}/index.html ${QUARNO_WEB_DIR}/*.config.js ${QUARNO_WEB_DIR}/*.config.cjs)
  add_custom_command(
    OUTPUT ${dashboard_stamp}
    COMMAND ${NPM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${dashboard_stamp}
    DEPENDS ${npm_stamp} ${dashboard_sources}
    WORKING_DIRECTORY ${QUARNO_WEB_DIR}
    COMMENT "Building the dashboard")
else()
  # No dashboard build here: embed whatever web/build holds (possibly nothing).
  add_custom_command(
    OUTPUT ${dashboard_stamp}
    COMMAND ${CMAKE_COMMAND} -E touch ${dashboard_stamp})
endif()

add_custom_command(
  OUTPUT ${QUARNO_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DDIR=web/build -DOUT=${QUARNO_EMBEDDED_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${dashboard_stamp} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding web/build")
