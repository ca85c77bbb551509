# The scrape page /metrics of the real program, checked by promtool and scraped by a real
# Prometheus server in the test's own network (tests/prometheus_test.sh).
add_test(NAME scrape_prometheus
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/prometheus_test.sh $<TARGET_FILE:quarno> $<TARGET_FILE:quarno-sim>)
set_tests_properties(scrape_prometheus PROPERTIES RESOURCE_LOCK port8000 SKIP_RETURN_CODE 77 TIMEOUT 180)
