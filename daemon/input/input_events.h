// What an input event does to the attenuator, and which devices "auto"
// takes. The actions are the remote's: a volume key or a detent steps (and
// so un-mutes), the mute key toggles.
#pragma once

#include <cstdint>

struct libevdev;
class Attenuator;

enum class InputAction { none, step_up, step_down, toggle_mute };

struct InputMove {
    InputAction action = InputAction::none;
    int times = 0;  // detents in one report; 0 with none
    bool operator==(const InputMove&) const = default;
};

// A key press (value 1) acts; the kernel's repeat (value 2) repeats the
// steps but never the mute toggle, so a held mute key does not flutter;
// a release does nothing. A knob's relative axis steps once per detent
// in the direction turned.
InputMove map_input_event(uint16_t type, uint16_t code, int32_t value);

// Through the attenuator's own operations, as the remote's keys act: its
// limit and its listeners (watchers, the saver) see each step.
void act_on(Attenuator& attenuator, InputMove move);

// auto: a device with one of the mapped keys or axes that neither types
// letters (a keyboard's volume keys come on a node of their own) nor
// points (a mouse's motion and wheel are not a knob).
bool auto_takes(const libevdev* device);
