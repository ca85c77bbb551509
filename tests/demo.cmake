# The first things a new user runs: quarno-sim --help, scripts/demo and its Ctrl-C
# (tests/demo_test.sh, with what this build made: only in the dev build's own directory, which
# the demo uses), and the build's npm ci where the registry can't be reached
# (tests/npm_unreachable_test.sh).
add_test(NAME simulator_help
         COMMAND sh -c [[
help=$("$0" --help) || { echo "quarno-sim --help failed"; exit 1; }
printf '%s\n' "$help"
for word in "usage: quarno-sim" --silent "--delay MS" "--control FILE" "--log FILE" "--attach PATH" --help; do
  case $help in *"$word"*) ;; *) echo "FAIL: the help text lacks $word"; exit 1 ;; esac
done]] $<TARGET_FILE:quarno-sim>)

if(CMAKE_BINARY_DIR STREQUAL "${CMAKE_SOURCE_DIR}/build" AND QUARNO_WEB
   AND NOT QUARNO_SANITIZE AND NOT QUARNO_SANITIZE_THREAD)
  add_test(NAME demo_interrupt COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/demo_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(demo_interrupt PROPERTIES RESOURCE_LOCK port8000 SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()

if(QUARNO_WEB AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  find_program(NPM npm REQUIRED)
  add_test(NAME npm_unreachable_registry
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/npm_unreachable_test.sh ${CMAKE_SOURCE_DIR} ${NPM})
  set_tests_properties(npm_unreachable_registry PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
