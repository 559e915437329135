/*
 * Turns evdev events into attenuator moves in two stages and judges devices by what they can send.
 * map_input_event keeps no state: it looks the event up in the tables and returns an action with a
 * count, which act_on carries out one attenuator call at a time. auto_takes reads the same tables,
 * so a row added there widens both what is mapped and what auto accepts.
 */
#include "input/input_events.h"

#include <libevdev/libevdev.h>

#include <algorithm>
#include <iterator>

#include "core/attenuator.h"

namespace {

struct KeyRow {
    uint16_t code;
    InputAction action;
    bool repeats;
};
constexpr KeyRow kKeys[] = {
    {KEY_VOLUMEUP, InputAction::step_up, true},
    {KEY_VOLUMEDOWN, InputAction::step_down, true},
    {KEY_MUTE, InputAction::toggle_mute, false},
};

// The rotary-encoder driver's relative_axis (REL_X or REL_Y), USB knobs
// (REL_DIAL or REL_WHEEL).
constexpr uint16_t kKnobAxes[] = {REL_X, REL_Y, REL_DIAL, REL_WHEEL};

// More detents than steps in the range move no further.
constexpr int kMostDetents = 64;

constexpr int kKeyPress = 1;
constexpr int kKeyRepeat = 2;

}  // namespace

InputMove map_input_event(uint16_t type, uint16_t code, int32_t value) {
    if (type == EV_KEY) {
        for (const KeyRow& k : kKeys) {
            if (k.code != code) continue;
            if (value == kKeyPress || (value == kKeyRepeat && k.repeats)) return {k.action, 1};
            return {};
        }
    } else if (type == EV_REL && value != 0) {
        if (std::find(std::begin(kKnobAxes), std::end(kKnobAxes), code) == std::end(kKnobAxes))
            return {};
        // value may be INT32_MIN: no negation before the bound.
        if (value > 0) return {InputAction::step_up, std::min(value, kMostDetents)};
        // Negated in 64 bits, where INT32_MIN becomes 2147483648 without overflow, then cut to 64;
        // -3 gives three steps down.
        return {InputAction::step_down,
                static_cast<int>(std::min<int64_t>(-int64_t{value}, kMostDetents))};
    }
    // Other event types, keys without a row and axis reports of 0 end here; times is 0, so act_on
    // does nothing.
    return {};
}

void act_on(Attenuator& attenuator, InputMove move) {
    for (int i = 0; i < move.times; ++i) {
        switch (move.action) {
            case InputAction::step_up:
                attenuator.step_up();
                break;
            case InputAction::step_down:
                attenuator.step_down();
                break;
            case InputAction::toggle_mute:
                attenuator.toggle_mute();
                break;
            case InputAction::none:
                return;
        }
    }
}

bool auto_takes(const libevdev* device) {
    const libevdev* d = device;
    bool controls = false;
    for (const KeyRow& k : kKeys) controls = controls || libevdev_has_event_code(d, EV_KEY, k.code);
    for (const uint16_t axis : kKnobAxes)
        controls = controls || libevdev_has_event_code(d, EV_REL, axis);
    if (!controls) return false;
    // KEY_Q..KEY_P, KEY_A..KEY_L and KEY_Z..KEY_M: the three letter rows.
    constexpr uint16_t kLetterRows[][2] = {{KEY_Q, KEY_P}, {KEY_A, KEY_L}, {KEY_Z, KEY_M}};
    // Kernel key codes run along each letter row, so KEY_Q..KEY_P is 16 to 25, both ends included;
    // a single letter refuses the device.
    for (const auto& row : kLetterRows) {
        for (uint16_t code = row[0]; code <= row[1]; ++code) {
            if (libevdev_has_event_code(d, EV_KEY, code)) return false;
        }
    }
    // A mouse has REL_X and so passes the check for controls; its BTN_LEFT refuses it here.
    return !libevdev_has_event_code(d, EV_KEY, BTN_LEFT) &&
           !libevdev_has_event_code(d, EV_KEY, BTN_TOUCH);
}
