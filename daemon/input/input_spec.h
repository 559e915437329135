// Which kernel input devices the daemon reads: TESSVOLD_INPUT, a list of
// entries separated by commas, each a device path (links such as
// /dev/input/by-id/... included), "name:" and a device's name, or "auto"
// (every device with a volume key or a knob's axis that is not a keyboard
// or a pointer); "grab:" before an entry keeps that device's events from
// every other program.
#pragma once

#include <string>
#include <vector>

struct InputSpec {
    enum class Kind { path, name, any };
    Kind kind = Kind::any;
    bool grab = false;
    std::string text;  // the path or the name; empty for auto
    bool operator==(const InputSpec&) const = default;
};

// Bounds on what a setting may ask for: room the daemon keeps for them.
inline constexpr size_t kMaxInputSpecs = 16;
inline constexpr size_t kMaxInputNameLength = 255;

// Unset or empty: no devices. false for a value that is not such a list
// (an empty entry among them); specs is then left empty.
bool parse_input_specs(const char* value, std::vector<InputSpec>& specs);
