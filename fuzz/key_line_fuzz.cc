// A key event line from lircd, as the "hardware_control" action reads it,
// with the attenuator on the simulated board. The first input byte sets the
// starting step and mute (so both ends of the range are reached); the rest
// is the line. The outcome is checked against the order of the three tests.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/attenuator.h"
#include "fuzz_support.h"
#include "lirc/lirc_input.h"

namespace {

Attenuator& attenuator() {
    static Attenuator a(fuzz::silent_board());
    return a;
}

// Never connected: only the key lines' actions are used.
LircInput& lirc() {
    static const sigset_t mask = [] {
        sigset_t m;
        sigemptyset(&m);
        return m;
    }();
    static LircInput input(attenuator(), "tessvold", "/nonexistent/lircd", mask);
    return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return -1;
    int vol = data[0] % 64;
    int mute = (data[0] >> 6) & 1;
    FUZZ_CHECK(attenuator().set_step(vol));
    FUZZ_CHECK(attenuator().set_mute(mute));
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);

    bool want = true;
    const std::string text = line.c_str();  // up to a zero byte
    if (text.find("KEY_VOLUMEUP") != std::string::npos) {
        if (vol < 63) {
            ++vol;
            mute = 0;
        }
    } else if (text.find("KEY_VOLUMEDOWN") != std::string::npos) {
        if (vol > 0) {
            --vol;
            mute = 0;
        }
    } else if (text.find("KEY_MUTE") != std::string::npos) {
        mute = 1 - mute;
    } else {
        want = false;
    }
    FUZZ_CHECK(lirc().hardware_control(line.c_str()) == want);
    FUZZ_CHECK(attenuator().state() == (AttenuatorState{vol, mute == 1}));
    return 0;
}
