/*
 * Pairs each setting with the relay bytes it must cause, and turns settings into requests and
 * bytes into text for the tests. With sound on, the final byte is 0xff minus the step, and muted
 * it is 0xbf minus the step: step 20 gives 0xeb, or 0xab when muted.
 */
#include "relay_cases.h"

#include <cstdio>

namespace tt {

std::string Setting::request() const {
    return (what == What::step ? "SET_VOLUME=" : "SET_MUTE=") + std::to_string(value);
}

// Shows the whole run in order, as in "SET_VOLUME=5, SET_VOLUME=5".
void PrintTo(const RelayCase& c, std::ostream* os) {
    for (const Setting& s : c.before) *os << s.request() << ", ";
    *os << c.setting.request();
}

const std::vector<RelayCase>& relay_cases() {
    const auto step = [](int value) { return Setting{Setting::What::step, value}; };
    const auto mute = [](int value) { return Setting{Setting::What::mute, value}; };
    // Only the bytes of the last setting are listed, not those of the setup. Sound coming back on
    // at step 47 needs the pre-step too, hence {0x3f, 0xd0}, while step 63 gets 0xc0 alone.
    static const std::vector<RelayCase> cases = {
        // Steps 31, 32, 47 and 48 first pass through 0x3f, also when set already.
        {{}, step(31), {0x3f, 0xe0}},
        {{}, step(32), {0x3f, 0xdf}},
        {{}, step(47), {0x3f, 0xd0}},
        {{}, step(48), {0x3f, 0xcf}},
        {{step(48)}, step(48), {0x3f, 0xcf}},
        {{}, step(30), {0xe1}},
        {{}, step(33), {0xde}},
        {{}, step(46), {0xd1}},
        {{}, step(49), {0xce}},
        {{}, step(15), {0xf0}},
        {{}, step(16), {0xef}},
        {{}, step(0), {0xff}},
        {{}, step(63), {0xc0}},
        {{step(40)}, step(40), {0xd7}},
        {{step(5)}, step(5), {0xfa}},

        // Muted words: bit 6 clear, never a pre-step.
        {{}, mute(1), {0xa0}},
        {{step(32)}, mute(1), {0x9f}},
        {{step(47)}, mute(1), {0x90}},
        {{step(48)}, mute(1), {0x8f}},
        {{step(0)}, mute(1), {0xbf}},
        {{step(63)}, mute(1), {0x80}},
        {{mute(1)}, mute(1), {0xa0}},
        {{step(20), mute(1)}, mute(1), {0xab}},

        // Sound back on, and a new step un-mutes.
        {{mute(1)}, mute(0), {0x3f, 0xe0}},
        {{step(47), mute(1)}, mute(0), {0x3f, 0xd0}},
        {{step(63), mute(1)}, mute(0), {0xc0}},
        {{}, mute(0), {0x3f, 0xe0}},
        {{mute(1)}, step(10), {0xf5}},
        {{mute(1)}, step(31), {0x3f, 0xe0}},
    };
    return cases;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Two hex digits, a space and the closing zero fill this exactly; a uint8_t never needs a
    // third digit.
    char b[4];
    for (const uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x ", v);
        out += b;
    }
    return out;
}

}  // namespace tt
