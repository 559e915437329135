// The kernel input side: a TESSVOLD_INPUT value, then input events acted on
// as the daemon acts on them, with the attenuator (its limit set by the
// input) on the simulated board. The value is checked against the rules of
// the setting and read back from the specs it gave; each event's outcome
// against a model of the keys and knobs.
//   byte 0: the limit (max step); byte 1: the starting step and mute;
//   then the value up to a newline; then events of 8 bytes (type, code,
//   value, in the machine's order).
#include <limits.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/attenuator.h"
#include "fuzz_support.h"
#include "input/input_events.h"
#include "input/input_spec.h"

namespace {

std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The setting's rules, written out once more.
bool model_accepts(const std::string& value) {
    if (value.empty()) return true;
    size_t entries = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        std::string entry = trimmed(value.substr(start, comma - start));
        if (++entries > 16) return false;
        if (entry.starts_with("grab:")) entry.erase(0, 5);
        const bool ok =
            entry == "auto" ||
            (entry.starts_with("name:") && entry.size() > 5 && entry.size() <= 5 + 255) ||
            (entry.starts_with("/") && entry.size() < PATH_MAX);
        if (!ok) return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

std::string written(const std::vector<InputSpec>& specs) {
    std::string value;
    for (const InputSpec& s : specs) {
        if (!value.empty()) value += ",";
        if (s.grab) value += "grab:";
        switch (s.kind) {
            case InputSpec::Kind::any:
                value += "auto";
                break;
            case InputSpec::Kind::name:
                value += "name:" + s.text;
                break;
            case InputSpec::Kind::path:
                value += s.text;
                break;
        }
    }
    return value;
}

void check_specs(const std::string& value) {
    std::vector<InputSpec> specs;
    const bool taken = parse_input_specs(value.c_str(), specs);
    FUZZ_CHECK(taken == model_accepts(value));
    if (!taken) {
        FUZZ_CHECK(specs.empty());
        return;
    }
    FUZZ_CHECK(specs.size() <= kMaxInputSpecs);
    for (const InputSpec& s : specs) {
        FUZZ_CHECK(s.kind == InputSpec::Kind::any ? s.text.empty() : !s.text.empty());
        if (s.kind == InputSpec::Kind::path) FUZZ_CHECK(s.text[0] == '/');
    }
    // Written out again, the specs read back the same (names with blanks at
    // their ends excepted: the entry's blanks are trimmed).
    std::vector<InputSpec> again;
    FUZZ_CHECK(parse_input_specs(written(specs).c_str(), again));
    if (std::none_of(specs.begin(), specs.end(), [](const InputSpec& s) {
            return !s.text.empty() && (s.text.back() == ' ' || s.text.back() == '\t');
        }))
        FUZZ_CHECK(again == specs);
}

Attenuator& attenuator(int max_step) {
    static std::array<std::unique_ptr<Attenuator>, 64> at;
    if (!at[max_step]) at[max_step] = std::make_unique<Attenuator>(fuzz::silent_board(), max_step);
    return *at[max_step];
}

bool knob_axis(uint16_t code) {
    return code == REL_X || code == REL_Y || code == REL_DIAL || code == REL_WHEEL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return -1;
    const int max_step = data[0] % 64;
    int step = std::min<int>(data[1] % 64, max_step);
    bool muted = (data[1] & 0x40) != 0;
    const uint8_t* end = data + size;
    const uint8_t* p = data + 2;
    const uint8_t* newline = std::find(p, end, '\n');
    // A variable's value ends at its first zero byte.
    const std::string value(reinterpret_cast<const char*>(p), std::find(p, newline, '\0') - p);
    check_specs(value);

    Attenuator& a = attenuator(max_step);
    a.start({step, muted});
    for (p = newline == end ? end : newline + 1; end - p >= 8; p += 8) {
        uint16_t type, code;
        int32_t v;
        std::memcpy(&type, p, 2);
        std::memcpy(&code, p + 2, 2);
        std::memcpy(&v, p + 4, 4);
        int ups = 0, downs = 0;
        bool toggle = false;
        if (type == EV_KEY && code == KEY_VOLUMEUP && (v == 1 || v == 2)) ups = 1;
        if (type == EV_KEY && code == KEY_VOLUMEDOWN && (v == 1 || v == 2)) downs = 1;
        if (type == EV_KEY && code == KEY_MUTE && v == 1) toggle = true;
        if (type == EV_REL && knob_axis(code) && v > 0) ups = std::min(v, 64);
        if (type == EV_REL && knob_axis(code) && v < 0) downs = v < -64 ? 64 : -v;
        for (; ups > 0; --ups) {
            if (step < max_step) {
                ++step;
                muted = false;
            }
        }
        for (; downs > 0; --downs) {
            if (step > 0) {
                --step;
                muted = false;
            }
        }
        if (toggle) muted = !muted;
        act_on(a, map_input_event(type, code, v));
        FUZZ_CHECK(a.state() == (AttenuatorState{step, muted}));
    }
    return 0;
}
