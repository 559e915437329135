# The web remote: its request handling and configuration on their own, then
# the real server through a real HTTP client, and the page in a real
# headless chromium, each against tessvold on the simulated board.
set(web_tests_dir ${CMAKE_CURRENT_SOURCE_DIR}/web)
# A cross sysroot lacks the libraries libmicrohttpd loads (gnutls and the
# rest): the web remote is only built there, its tests run natively.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

add_executable(web_unit_test ${web_tests_dir}/web_unit_test.cc)
target_link_libraries(web_unit_test PRIVATE tessvol_web_core test_support GTest::gtest_main)
gtest_discover_tests(web_unit_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit TIMEOUT 120)

# Debian's python3, where python3-selenium is installed.
find_program(WEB_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(WEB_TEST_PYTHON python3 REQUIRED)
set(web_test_env
  TESSVOLD_BIN=$<TARGET_FILE:tessvold> TESSCTL_BIN=$<TARGET_FILE:tessctl>
  TESSVOL_WEB_BIN=$<TARGET_FILE:tessvol-web> PYTHONDONTWRITEBYTECODE=1)
foreach(name web_http_test web_browser_test)
  add_test(NAME ${name} COMMAND ${WEB_TEST_PYTHON} ${web_tests_dir}/${name}.py)
  set_tests_properties(${name} PROPERTIES LABELS system SKIP_RETURN_CODE 77 TIMEOUT 600
                       ENVIRONMENT "${web_test_env};TESSVOL_TEST_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/web-output")
endforeach()
