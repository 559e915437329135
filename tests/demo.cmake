# scripts/demo on this build's programs, started again and again in one
# directory.
add_test(NAME demo_repeated_runs
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/demo_test.sh $<TARGET_FILE_DIR:tessvold>)
set_tests_properties(demo_repeated_runs PROPERTIES LABELS "system;demo" TIMEOUT 300)
