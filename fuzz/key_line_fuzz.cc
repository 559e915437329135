// A key event line from lircd, as the "hardware_control" action reads it,
// with the attenuator on the simulated board. The first input byte sets the
// starting step and mute (so both ends of the range are reached); the rest
// is the line. The outcome is checked against the order of the three tests.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "attenuator.h"
#include "fuzz_support.h"
#include "lirc_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::set_up_silent_board();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return -1;
    int vol = data[0] % 64;
    int mute = (data[0] >> 6) & 1;
    FUZZ_CHECK(ra_vol_set(static_cast<int>(rlyFd), vol) == 0);
    FUZZ_CHECK(ra_set_mute(static_cast<int>(rlyFd), mute) == 0);
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);

    int want = 0;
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
        want = -1;
    }
    FUZZ_CHECK(process_IR_input(line.c_str()) == want);
    FUZZ_CHECK(ra_vol_get() == vol);
    FUZZ_CHECK(ra_get_mute() == mute);
    return 0;
}
