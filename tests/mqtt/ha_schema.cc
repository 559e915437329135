/*
 * Checks one discovery message, a topic and its JSON payload, and returns the problems as readable
 * lines. The topic is taken apart first, since its component level picks the table of fields that
 * is joined to the common one; each key of the payload is then looked up there and its value
 * checked by type. Rules between fields come last. A bad topic, an unlisted component or a payload
 * that is no object ends the check with that single problem, while later findings add up.
 */
#include "ha_schema.h"

#include <mosquitto.h>

#include <cctype>
#include <map>
#include <sstream>

namespace tt {

namespace {

// An empty string is no id, so "mdi:" and ":volume-high" both fail as icons.
bool is_id(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s) {
        // isalnum takes the values of unsigned char; a plain char above 0x7f may be negative,
        // which is undefined there.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    return true;
}

// mdi:volume-high: a prefix and a name.
bool is_icon(const std::string& s) {
    const size_t colon = s.find(':');
    // The split is at the first colon; a second one stays in the name and is_id refuses it, so
    // "mdi:a:b" fails.
    return colon != std::string::npos && is_id(s.substr(0, colon)) && is_id(s.substr(colon + 1));
}

// The two topic types are seen from Home Assistant: it publishes commands, where wildcards are not
// allowed, and subscribes to states.
enum class Type { text, publish_topic, subscribe_topic, number, qos, flag, icon, mode, device };

struct Field {
    const char* name;
    Type type;
    bool required = false;
};

// Every MQTT entity's fields that the bridge may use.
const Field kCommon[] = {
    {"name", Type::text},
    {"unique_id", Type::text},
    {"object_id", Type::text},
    {"icon", Type::icon},
    {"availability_topic", Type::subscribe_topic},
    {"payload_available", Type::text},
    {"payload_not_available", Type::text},
    {"device", Type::device},
    {"qos", Type::qos},
    {"retain", Type::flag},
    {"enabled_by_default", Type::flag},
};

// Keyed by the component level of the topic. command_topic is required in each of the three; the
// other fields may be left out.
const std::map<std::string, std::vector<Field>> kComponents = {
    {"number",
     {{"command_topic", Type::publish_topic, true},
      {"state_topic", Type::subscribe_topic},
      {"min", Type::number},
      {"max", Type::number},
      {"step", Type::number},
      {"mode", Type::mode},
      {"unit_of_measurement", Type::text}}},
    {"switch",
     {{"command_topic", Type::publish_topic, true},
      {"state_topic", Type::subscribe_topic},
      {"payload_on", Type::text},
      {"payload_off", Type::text},
      {"state_on", Type::text},
      {"state_off", Type::text}}},
    {"button", {{"command_topic", Type::publish_topic, true}, {"payload_press", Type::text}}},
};

const char* kDeviceFields[] = {"identifiers", "connections",      "name",       "manufacturer",
                               "model",       "sw_version",       "hw_version", "suggested_area",
                               "via_device",  "configuration_url"};

bool valid(Type type, const nlohmann::json& v) {
    switch (type) {
        case Type::text:
            return v.is_string();
        case Type::publish_topic:
            return v.is_string() &&
                   mosquitto_pub_topic_check(v.get<std::string>().c_str()) == MOSQ_ERR_SUCCESS;
        case Type::subscribe_topic:
            return v.is_string() &&
                   mosquitto_sub_topic_check(v.get<std::string>().c_str()) == MOSQ_ERR_SUCCESS;
        case Type::number:
            return v.is_number();
        case Type::qos:
            // The type is tested first because get<int> throws on a string; 2.0 is a float to the
            // library and fails here.
            return v.is_number_integer() && v.get<int>() >= 0 && v.get<int>() <= 2;
        case Type::flag:
            return v.is_boolean();
        case Type::icon:
            return v.is_string() && is_icon(v.get<std::string>());
        case Type::mode:
            // A value that is no string compares unequal to all three, so it needs no type test.
            return v == "auto" || v == "box" || v == "slider";
        case Type::device:
            return v.is_object();
    }
    return false;
}

void check_device(const nlohmann::json& device, std::vector<std::string>& problems) {
    for (const auto& [key, value] : device.items()) {
        bool known = false;
        for (const char* f : kDeviceFields) known = known || key == f;
        if (!known) problems.push_back("device: unknown field " + key);
    }
    // Identifiers: a string or a list of strings, and something to tell
    // the device by.
    const auto ids = device.find("identifiers");
    // An empty string or an empty list identifies nothing and counts as absent.
    const bool has_ids =
        ids != device.end() && ((ids->is_string() && !ids->get<std::string>().empty()) ||
                                (ids->is_array() && !ids->empty()));
    if (ids != device.end() && ids->is_array()) {
        for (const auto& id : *ids) {
            if (!id.is_string()) problems.push_back("device: an identifier that is no string");
        }
    }
    if (!has_ids && !device.contains("connections")) {
        problems.push_back("device: neither identifiers nor connections");
    }
    for (const char* f : {"name", "manufacturer", "model", "sw_version"}) {
        // contains comes first: operator[] on a const object must not be given a missing key.
        if (device.contains(f) && !device[f].is_string()) {
            problems.push_back(std::string("device: ") + f + " is no string");
        }
    }
}

}  // namespace

std::vector<std::string> discovery_problems(const std::string& topic,
                                            const nlohmann::json& config) {
    std::vector<std::string> problems;
    // <discovery prefix>/<component>/[<node id>/]<object id>/config
    std::vector<std::string> levels;
    std::istringstream in(topic);
    for (std::string level; std::getline(in, level, '/');) levels.push_back(level);
    const size_t n = levels.size();
    // The length is tested before the levels are indexed from the end.
    if (n < 4 || levels[n - 1] != "config" || !is_id(levels[n - 2])) {
        return {"topic " + topic + " is no discovery topic"};
    }
    std::string kind = levels[n - 3];
    // Read from the end, so the prefix may span levels. homeassistant/number/den/step/config has
    // number at n - 4, so den is the node id; a/b/number/step/config has b there, and number at n
    // - 3 stays the kind.
    if (n >= 5 && kComponents.count(levels[n - 4]) != 0) {
        kind = levels[n - 4];
        if (!is_id(levels[n - 3])) return {"topic " + topic + ": the node id is no id"};
    }
    const auto component = kComponents.find(kind);
    if (component == kComponents.end()) return {"component " + kind + " is none of ours"};
    if (!config.is_object()) return {"the payload is no JSON object"};

    std::vector<Field> fields(std::begin(kCommon), std::end(kCommon));
    fields.insert(fields.end(), component->second.begin(), component->second.end());
    for (const auto& [key, value] : config.items()) {
        const Field* field = nullptr;
        for (const Field& f : fields) {
            if (key == f.name) field = &f;
        }
        if (field == nullptr) {
            problems.push_back("unknown field " + key);
        } else if (!valid(field->type, value)) {
            problems.push_back("field " + key + " has a bad value: " + value.dump());
        }
    }
    for (const Field& f : fields) {
        if (f.required && !config.contains(f.name)) problems.push_back(std::string("no ") + f.name);
    }
    // The device registry needs the entity's unique id.
    if (config.contains("device")) {
        if (!config.contains("unique_id")) problems.push_back("a device without unique_id");
        check_device(config["device"], problems);
    }
    // Missing bounds count as 1 and 100 and a missing step as 1, so min 100 without max is
    // reported: 100 is not below 100.
    if (kind == "number") {
        const double min = config.value("min", 1.0);
        const double max = config.value("max", 100.0);
        if (!(min < max)) problems.push_back("number: min is not below max");
        if (config.value("step", 1.0) < 0.001) problems.push_back("number: step below 0.001");
    }
    return problems;
}

}  // namespace tt
