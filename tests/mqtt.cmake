# The MQTT bridge: its pieces on their own, then the real program against a
# real mosquitto broker on loopback, with tessvold on the simulated board.
set(mqtt_tests_dir ${CMAKE_CURRENT_SOURCE_DIR}/mqtt)
find_package(nlohmann_json 3 REQUIRED)

add_executable(mqtt_unit_test ${mqtt_tests_dir}/mqtt_unit_test.cc)
target_link_libraries(mqtt_unit_test PRIVATE tessvol_mqtt_core test_support nlohmann_json::nlohmann_json
  GTest::gtest_main)
gtest_discover_tests(mqtt_unit_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit TIMEOUT 120)
