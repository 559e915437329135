# The ALSA mixer plugin: its pieces on their own, then real ALSA clients
# (amixer, ctl_probe, MPD) loading this build's plugin against tessvold on
# the simulated board.
set(mixer_tests_dir ${CMAKE_CURRENT_SOURCE_DIR}/mixer)

add_executable(mixer_unit_test ${mixer_tests_dir}/mixer_unit_test.cc)
target_link_libraries(mixer_unit_test PRIVATE tessvol_mixer_core GTest::gtest_main)
gtest_discover_tests(mixer_unit_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit TIMEOUT 120)

# The system's ALSA clients cannot load a cross-built plugin.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

# Every ALSA client loads the plugin: without libstdc++ (it would take only
# operator new from it) an amixer run starts a good deal sooner. A
# sanitizer's runtime brings its own needs.
if(TESSVOL_SANITIZE STREQUAL "")
  add_test(NAME mixer_plugin_without_libstdcxx
           COMMAND sh -c "! readelf -d \"$1\" | grep -q 'NEEDED.*libstdc++'" sh
                   $<TARGET_FILE:asound_module_ctl_tessvol>)
  set_tests_properties(mixer_plugin_without_libstdcxx PROPERTIES LABELS unit)
endif()

add_executable(ctl_probe ${mixer_tests_dir}/ctl_probe.cc)
target_link_libraries(ctl_probe PRIVATE PkgConfig::ALSA Threads::Threads)

# The system's amixer and mpd do not bring a sanitizer's runtime, which the
# plugin of a sanitizer build needs: the tests preload AddressSanitizer's
# into them. ThreadSanitizer's cannot be preloaded into a program built
# without it: there only this build's own ALSA client runs.
set(mixer_sanitizer_runtime "")
set(mixer_system_clients 1)
if(TESSVOL_SANITIZE STREQUAL "tsan")
  set(mixer_system_clients 0)
elseif(NOT TESSVOL_SANITIZE STREQUAL "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(runtime_name libclang_rt.${TESSVOL_SANITIZE}-${CMAKE_SYSTEM_PROCESSOR}.so)
  else()
    set(runtime_name lib${TESSVOL_SANITIZE}.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_name}
                  OUTPUT_VARIABLE mixer_sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

add_library(mixer_test_support STATIC ${mixer_tests_dir}/alsa_clients.cc)
target_include_directories(mixer_test_support PUBLIC ${mixer_tests_dir})
target_link_libraries(mixer_test_support PUBLIC test_support)
target_compile_definitions(mixer_test_support PRIVATE
  TESSVOL_ALSA_PLUGIN="$<TARGET_FILE:asound_module_ctl_tessvol>"
  TESSVOL_ALSA_CONF="${PROJECT_SOURCE_DIR}/mixer/50-tessvol.conf"
  TESSVOL_SANITIZER_RUNTIME="${mixer_sanitizer_runtime}"
  TESSVOL_SYSTEM_CLIENTS=${mixer_system_clients}
  CTL_PROBE_BIN="$<TARGET_FILE:ctl_probe>")
# Where alsa-lib finds the machine's own plugins.
target_compile_definitions(mixer_test_support PUBLIC
  TESSVOL_MACHINE_ALSA_PLUGINS="${TESSVOL_ALSA_PLUGIN_DIR}")
add_dependencies(mixer_test_support asound_module_ctl_tessvol ctl_probe)

file(GLOB mixer_system_tests CONFIGURE_DEPENDS ${mixer_tests_dir}/mixer_*_test.cc)
list(REMOVE_ITEM mixer_system_tests ${mixer_tests_dir}/mixer_unit_test.cc)
foreach(src ${mixer_system_tests})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE mixer_test_support GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS system TIMEOUT 300)
endforeach()
