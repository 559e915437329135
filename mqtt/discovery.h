// Home Assistant's MQTT discovery: one device per board, with a number for
// the step (a slider), a switch for mute and buttons for volume up and down.
#pragma once

#include <string>
#include <vector>

#include "bridge_config.h"
#include "topics.h"

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// The config messages, one per entity, to publish retained at every
// connection to the broker.
std::vector<RetainedMessage> discovery_messages(const BridgeConfig& config, const Topics& topics,
                                                const char* version);

// text as a JSON string, quotes included.
std::string json_string(const std::string& text);
