# The MQTT bridge: its pieces on their own, then the real program against a
# real mosquitto broker on loopback, with tessvold on the simulated board.
set(mqtt_tests_dir ${CMAKE_CURRENT_SOURCE_DIR}/mqtt)
find_package(nlohmann_json 3 REQUIRED)

add_executable(mqtt_unit_test ${mqtt_tests_dir}/mqtt_unit_test.cc)
target_link_libraries(mqtt_unit_test PRIVATE tessvol_mqtt_core test_support nlohmann_json::nlohmann_json
  GTest::gtest_main)
target_compile_definitions(mqtt_unit_test PRIVATE
  TESSVOL_MQTT_CONF="${PROJECT_SOURCE_DIR}/packaging/tessvol-mqtt.conf")
gtest_discover_tests(mqtt_unit_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit TIMEOUT 120)

# The real bridge against a real mosquitto: none in a cross build.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
add_library(mqtt_test_support STATIC ${mqtt_tests_dir}/mqtt_fixture.cc ${mqtt_tests_dir}/ha_schema.cc)
target_include_directories(mqtt_test_support PUBLIC ${mqtt_tests_dir})
target_link_libraries(mqtt_test_support PUBLIC test_support tessvol_mqtt_core
  nlohmann_json::nlohmann_json)
target_compile_definitions(mqtt_test_support PUBLIC TESSVOL_MQTT_BIN="$<TARGET_FILE:tessvol-mqtt>")
add_dependencies(mqtt_test_support tessvol-mqtt)

add_executable(mqtt_bridge_test ${mqtt_tests_dir}/mqtt_bridge_test.cc)
target_link_libraries(mqtt_bridge_test PRIVATE mqtt_test_support GTest::gtest_main)
gtest_discover_tests(mqtt_bridge_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS system TIMEOUT 300)
