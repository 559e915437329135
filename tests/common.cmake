# The protocol library's own tests, beside its files in common/.
file(GLOB common_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*_test.cc)
foreach(src ${common_tests})
  get_filename_component(name ${src} NAME_WE)
  add_executable(common_${name} ${src})
  target_link_libraries(common_${name} PRIVATE tessvol_common test_support GTest::gtest_main)
  gtest_discover_tests(common_${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit TIMEOUT 120)
endforeach()

# The include graph: common/ under the programs, none of them including
# another's files, and daemon/'s folders in their order.
add_test(NAME include_graph COMMAND ${PROJECT_SOURCE_DIR}/scripts/include-arrows -v)
set_tests_properties(include_graph PROPERTIES LABELS unit TIMEOUT 60)
