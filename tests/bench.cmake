# The benchmarks' own programs where a fault would stop a run.
if(TESSVOL_BENCH)
  add_test(NAME bench_mixer_count
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/system/bench_mixer_count_test.sh
            $<TARGET_FILE:bench_mixer> $<TARGET_FILE:tessvold>)
  set_tests_properties(bench_mixer_count PROPERTIES LABELS system TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
