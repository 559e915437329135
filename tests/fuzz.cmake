# Each fuzz target runs for a short, bounded time as a test, in the plain
# native build only and only where clang with libFuzzer is present. The
# targets are a clang build of their own (build-dir/fuzz), made along with
# the rest when the sources it compiles have changed. Every test run starts
# from the checked-in inputs alone: a used tree judges as a clean clone.
set(TESSVOL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs as a test")

if(TESSVOL_SANITIZE STREQUAL "" AND NOT TESSVOL_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  find_program(TESSVOL_CLANG NAMES clang clang-14)
  find_program(TESSVOL_CLANGXX NAMES clang++ clang++-14)
  set(libfuzzer_works FALSE)
  if(TESSVOL_CLANG AND TESSVOL_CLANGXX)
    set(probe ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer_probe.cc)
    file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(COMMAND ${TESSVOL_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe}
                            -o ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer_probe
                    RESULT_VARIABLE probe_status OUTPUT_QUIET ERROR_QUIET)
    if(probe_status EQUAL 0)
      set(libfuzzer_works TRUE)
    endif()
  endif()

  if(libfuzzer_works)
    file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cc)
    set(fuzz_names "")
    foreach(src ${fuzz_sources})
      get_filename_component(name ${src} NAME_WE)
      list(APPEND fuzz_names ${name})
    endforeach()
    # Only the targets, not the daemon, client and benchmarks once more.
    # Recursive make shares the outer build's job slots.
    if(CMAKE_GENERATOR MATCHES "Make")
      set(fuzz_build_command "$(MAKE)" ${fuzz_names})
    else()
      set(fuzz_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${fuzz_names})
    endif()
    # What the sub-build reads: its step runs again only when one changes.
    file(GLOB_RECURSE fuzz_build_inputs CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/daemon/* ${PROJECT_SOURCE_DIR}/client/* ${PROJECT_SOURCE_DIR}/common/*
      ${PROJECT_SOURCE_DIR}/mixer/* ${PROJECT_SOURCE_DIR}/mqtt/* ${PROJECT_SOURCE_DIR}/web/*
      ${PROJECT_SOURCE_DIR}/fuzz/*.cc ${PROJECT_SOURCE_DIR}/fuzz/*.h
      ${PROJECT_SOURCE_DIR}/cmake/*.cmake ${PROJECT_SOURCE_DIR}/CMakeLists.txt
      ${PROJECT_SOURCE_DIR}/*/CMakeLists.txt)

    include(ExternalProject)
    ExternalProject_Add(fuzz_targets
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
      CMAKE_ARGS -DTESSVOL_FUZZ=ON -DTESSVOL_TESTS=OFF -DTESSVOL_WERROR=${TESSVOL_WERROR}
                 -DCMAKE_BUILD_TYPE=RelWithDebInfo
                 -DCMAKE_C_COMPILER=${TESSVOL_CLANG} -DCMAKE_CXX_COMPILER=${TESSVOL_CLANGXX}
      # Configured again first: a fuzz target added since is a target
      # only after its glob is read again.
      BUILD_COMMAND ${CMAKE_COMMAND} <BINARY_DIR> COMMAND ${fuzz_build_command}
      INSTALL_COMMAND "")
    ExternalProject_Add_StepDependencies(fuzz_targets build ${fuzz_build_inputs})

    foreach(name ${fuzz_names})
      add_test(NAME ${name}
               COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run_target --fresh ${CMAKE_BINARY_DIR}/fuzz/${name}
                       ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${CMAKE_BINARY_DIR}/fuzz-runs/${name}
                       ${TESSVOL_FUZZ_SECONDS})
      math(EXPR fuzz_timeout "${TESSVOL_FUZZ_SECONDS} + 120")
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${fuzz_timeout})
    endforeach()
  else()
    message(STATUS "No clang with libFuzzer: the fuzz targets are not built or run")
  endif()
endif()
