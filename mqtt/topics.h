// The topics of one board under its prefix.
#pragma once

#include <string>

#include "command_payload.h"

struct Topics {
    explicit Topics(const std::string& prefix);

    // Retained, published by the bridge.
    std::string step;          // "0" to "63"
    std::string mute;          // "ON" muted, "OFF" sound on
    std::string availability;  // "online", "offline" (also the last will)
    // Subscribed.
    std::string step_set;
    std::string mute_set;
    std::string command;

    // Which command topic `topic` is; false for any other.
    bool command_of(const char* topic, CommandTopic& out) const;
};

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";
inline constexpr char kMuted[] = "ON";
inline constexpr char kSoundOn[] = "OFF";
