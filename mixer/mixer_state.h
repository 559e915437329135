// The attenuator's state as the control protocol reports it: "<step> <mute>",
// the reply to GET_STATUS and each line of a WATCH stream.
#pragma once

#include <cstddef>

constexpr int kMaxStep = 63;

struct MixerState {
    // Before the daemon has ever answered: step 0 and muted, the quietest
    // thing to show.
    int step = 0;
    bool muted = true;
    bool operator==(const MixerState&) const = default;
};

// Parses exactly "<step> <mute>" (step 0..63 in decimal, mute 0 or 1) from
// text[0..len); anything else is false and leaves out alone.
bool parse_state(const char* text, size_t len, MixerState& out);
