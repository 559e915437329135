// What the relays show for a state: the byte for the relay expander, made
// from the step and the mute flag alone.
#pragma once

#include <cstdint>

constexpr int kMaxStep = 63;
constexpr int kStartStep = 31;  // before the state file is read, and its fallback

// Step inverted in bits 0-5, bit 6 set while the sound is on, bit 7 always
// set: 0xe0 is step 31 with sound, 0xa0 the same step muted.
constexpr uint8_t relay_byte(int step, bool muted) {
    return static_cast<uint8_t>((muted ? 0xBF : 0xFF) - step);
}

// The relays of these four un-muted steps must open before they close: the
// pre-step byte goes out first and is held 500 us.
constexpr bool needs_pre_step(int step, bool muted) {
    return !muted && (step == 31 || step == 32 || step == 47 || step == 48);
}
constexpr uint8_t kPreStepByte = 0x3F;
