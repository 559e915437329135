/*
 * Builds the JSON messages that announce the board's entities to Home Assistant.
 * discovery_messages first makes the parts that the entities share, the device block and the
 * availability fields, and then joins them with each entity's own fields. The JSON is put together
 * as text: string values go through json_string for quoting, while commas, braces and plain
 * numbers are written by hand.
 */
#include "discovery.h"

#include <cstdio>

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

namespace {

struct Entity {
    const char* component;
    const char* object;  // the last level of its topic and of its unique id
    const char* name;
    const char* icon;
};

std::string field(const char* name, const std::string& value) {
    return json_string(name) + ":" + json_string(value);
}

}  // namespace

std::vector<RetainedMessage> discovery_messages(const BridgeConfig& config, const Topics& topics,
                                                const char* version) {
    // Used in the device block and, with the object name added, in each unique_id. It must stay
    // the same across restarts for Home Assistant to know the entities again.
    const std::string id = "tessvol_" + config.device_id;
    const std::string device = "\"device\":{\"identifiers\":[" + json_string(id) + "]," +
                               field("name", config.name) + "," + field("manufacturer", "tessvol") +
                               "," + field("model", "Relay attenuator") + "," +
                               field("sw_version", version) + "}";
    const std::string availability = field("availability_topic", topics.availability) + "," +
                                     field("payload_available", kOnline) + "," +
                                     field("payload_not_available", kOffline);

    const Entity step{"number", "step", "Volume step", "mdi:volume-high"};
    const Entity mute{"switch", "mute", "Mute", "mdi:volume-off"};
    const Entity up{"button", "volume_up", "Volume up", "mdi:volume-plus"};
    const Entity down{"button", "volume_down", "Volume down", "mdi:volume-minus"};

    // own is a run of finished fields with no comma at either end, since the commas around it are
    // added here. With the discovery prefix homeassistant and the device id a1, the step's topic
    // is homeassistant/number/a1/step/config.
    auto message = [&](const Entity& e, const std::string& own) {
        return RetainedMessage{
            config.discovery_prefix + "/" + e.component + "/" + config.device_id + "/" + e.object +
                "/config",
            "{" + field("name", e.name) + "," + field("unique_id", id + "_" + e.object) + "," +
                field("icon", e.icon) + "," + own + "," + availability + "," + device + "}"};
    };
    // min, max and step are JSON numbers, so they bypass field, which would quote them.
    return {
        message(step, field("state_topic", topics.step) + "," +
                          field("command_topic", topics.step_set) +
                          ",\"min\":0,\"max\":63,\"step\":1," + field("mode", "slider")),
        message(mute, field("state_topic", topics.mute) + "," +
                          field("command_topic", topics.mute_set) + "," +
                          field("payload_on", kMuted) + "," + field("payload_off", kSoundOn) + "," +
                          field("state_on", kMuted) + "," + field("state_off", kSoundOn)),
        message(up,
                field("command_topic", topics.command) + "," + field("payload_press", "VOLUME_UP")),
        message(down, field("command_topic", topics.command) + "," +
                          field("payload_press", "VOLUME_DOWN")),
    };
}
