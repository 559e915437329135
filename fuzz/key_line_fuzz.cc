// lircd's key stream, cut into lines as the LIRC step cuts it, and each
// line it takes acted on as "hardware_control" does, with the attenuator on
// the simulated board. The first input byte sets the starting step and mute
// (so both ends of the range are reached) and how the stream is split into
// reads; the rest is the stream. The lines taken are checked against the
// rule (whole, at most 249 characters, no zero byte), and each outcome
// against the order of the three tests.
#include <algorithm>
#include <string>
#include <vector>

#include "core/attenuator.h"
#include "fuzz_support.h"
#include "lirc/key_lines.h"
#include "lirc/lirc_input.h"

namespace {

// The lines a key event can be, each with its newline; a last line without
// one is cut off.
std::vector<std::string> model_lines(const std::string& stream) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = stream.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = stream.substr(start, nl - start);
        if (line.size() <= 249 && line.find('\0') == std::string::npos)
            lines.push_back(line + "\n");
    }
    return lines;
}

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
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Reads of sizes from 1 to 300, as a socket may hand them out.
    std::vector<std::string> taken;
    KeyLineCutter cutter;
    for (size_t at = 0, i = 0; at < stream.size(); ++i) {
        const size_t piece = std::min(stream.size() - at, 1 + (i * 7 + data[0]) % 300);
        FUZZ_CHECK(cutter.feed(stream.data() + at, piece, [&](char* line) {
            taken.emplace_back(line);
            return true;
        }));
        at += piece;
    }
    cutter.drop_partial();
    FUZZ_CHECK(taken == model_lines(stream));

    for (const std::string& line : taken) {
        bool want = true;
        if (line.find("KEY_VOLUMEUP") != std::string::npos) {
            if (vol < 63) {
                ++vol;
                mute = 0;
            }
        } else if (line.find("KEY_VOLUMEDOWN") != std::string::npos) {
            if (vol > 0) {
                --vol;
                mute = 0;
            }
        } else if (line.find("KEY_MUTE") != std::string::npos) {
            mute = 1 - mute;
        } else {
            want = false;
        }
        FUZZ_CHECK(lirc().hardware_control(line.c_str()) == want);
        FUZZ_CHECK(attenuator().state() == (AttenuatorState{vol, mute == 1}));
    }
    return 0;
}
