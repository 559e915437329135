// What the relays show for a state: the byte for the relay expander, made
// from the step and the mute flag alone.
#pragma once

#include <cstdint>

#include "common/state.h"

// Step inverted in bits 0-5, bit 6 set while the sound is on, bit 7 always
// set: 0xe0 is step 31 with sound, 0xa0 the same step muted.
constexpr uint8_t relay_byte(int step, bool muted) {
    return static_cast<uint8_t>((muted ? 0xBF : 0xFF) - step);
}
constexpr uint8_t relay_byte(State state) {
    return relay_byte(state.step, state.muted);
}
