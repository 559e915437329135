// What Home Assistant's MQTT discovery takes for the entities the bridge
// announces (number, switch, button) and their device block, after its
// documentation: the fields each may hold with their types, those it
// requires, and the rules between them. Unknown fields count as errors:
// Home Assistant drops them silently, so a misspelt one is lost.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tt {

// The problems found in one config message on topic; none when Home
// Assistant takes it.
std::vector<std::string> discovery_problems(const std::string& topic, const nlohmann::json& config);

}  // namespace tt
