// The driver's side of the relay byte: where the daemon starts, and the
// steps whose relays must open before they close.
#pragma once

#include <cstdint>

#include "common/relay_byte.h"

constexpr int kStartStep = 31;  // before the state file is read, and its fallback

// The relays of these four un-muted steps must open before they close: the
// pre-step byte goes out first and is held 500 us.
constexpr bool needs_pre_step(int step, bool muted) {
    return !muted && (step == 31 || step == 32 || step == 47 || step == 48);
}
constexpr uint8_t kPreStepByte = 0x3F;
