# The README's block of commands without lircd, pasted whole; the list of
# skipped tests that ends every scripts/test run.
add_test(NAME readme_by_hand
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/readme_by_hand_test.sh $<TARGET_FILE_DIR:tessvold>)
add_test(NAME skipped_tests_list COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/skipped_tests_test.sh)
set_tests_properties(readme_by_hand skipped_tests_list PROPERTIES LABELS system TIMEOUT 120)

# The options a package build sees.
add_test(NAME build_options COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/build_options_test.sh)
set_tests_properties(build_options PROPERTIES LABELS system TIMEOUT 120)
