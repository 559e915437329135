// Kernel input events as actions on the attenuator, and which devices
// "auto" takes: tables, no kernel (libevdev describes a device in memory).
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "board/sim_board.h"
#include "core/attenuator.h"
#include "harness.h"
#include "input/input_events.h"

namespace {

// Checks the three steps from a kernel input event to a volume change, each by a table. The first
// passes type, code and value to map_input_event and compares the move that comes back. The second
// gives such moves to act_on with an attenuator over a simulated board, and compares the final
// state, the relay writes and the listener calls. The third describes devices to libevdev by their
// event codes alone and asks auto_takes which it would pick. Rows don't depend on each other, and
// a failure prints the row's text.
struct EventCase {
    const char* what;
    uint16_t type;
    uint16_t code;
    int32_t value;
    InputMove move;
};

constexpr InputMove kNone{};
constexpr InputMove up(int n) {
    return {InputAction::step_up, n};
}
// The count stays positive and the action holds the direction: a relative value of -3 is expected
// as down(3), not up(-3).
constexpr InputMove down(int n) {
    return {InputAction::step_down, n};
}
constexpr InputMove kToggle{InputAction::toggle_mute, 1};

// For keys the value is 1 on press, 2 on autorepeat and 0 on release; for relative axes it is a
// signed number of detents, held to 64 either way. INT32_MIN has its own row because its magnitude
// doesn't fit an int32_t, so negating it there would overflow. Key and axis codes share the same
// numbers, so the rows with a code under the wrong type make sure the type is looked at too.
const EventCase kEvents[] = {
    {"volume up pressed", EV_KEY, KEY_VOLUMEUP, 1, up(1)},
    {"volume up repeated by the kernel", EV_KEY, KEY_VOLUMEUP, 2, up(1)},
    {"volume up released", EV_KEY, KEY_VOLUMEUP, 0, kNone},
    {"volume down pressed", EV_KEY, KEY_VOLUMEDOWN, 1, down(1)},
    {"volume down repeated", EV_KEY, KEY_VOLUMEDOWN, 2, down(1)},
    {"volume down released", EV_KEY, KEY_VOLUMEDOWN, 0, kNone},
    {"mute pressed", EV_KEY, KEY_MUTE, 1, kToggle},
    // A held mute key must not flutter between muted and not.
    {"mute repeated", EV_KEY, KEY_MUTE, 2, kNone},
    {"mute released", EV_KEY, KEY_MUTE, 0, kNone},
    {"key value out of the kernel's range", EV_KEY, KEY_VOLUMEUP, 3, kNone},
    {"negative key value", EV_KEY, KEY_MUTE, -1, kNone},
    {"other key", EV_KEY, KEY_PLAYPAUSE, 1, kNone},
    {"letter", EV_KEY, KEY_A, 1, kNone},
    {"mouse button", EV_KEY, BTN_LEFT, 1, kNone},
    {"encoder on REL_X, one detent clockwise", EV_REL, REL_X, 1, up(1)},
    {"encoder on REL_X, one detent back", EV_REL, REL_X, -1, down(1)},
    {"encoder on REL_Y", EV_REL, REL_Y, 1, up(1)},
    {"USB dial", EV_REL, REL_DIAL, -1, down(1)},
    {"wheel", EV_REL, REL_WHEEL, 1, up(1)},
    {"three detents in one report", EV_REL, REL_DIAL, 3, up(3)},
    {"three detents back", EV_REL, REL_X, -3, down(3)},
    {"more detents than steps", EV_REL, REL_DIAL, 1000, up(64)},
    {"the most negative value", EV_REL, REL_DIAL, INT32_MIN, down(64)},
    {"the largest value", EV_REL, REL_WHEEL, INT32_MAX, up(64)},
    {"no motion", EV_REL, REL_X, 0, kNone},
    {"horizontal wheel", EV_REL, REL_HWHEEL, 1, kNone},
    {"high-resolution wheel beside REL_WHEEL", EV_REL, REL_WHEEL_HI_RES, 120, kNone},
    {"absolute axis", EV_ABS, ABS_X, 1, kNone},
    {"report boundary", EV_SYN, SYN_REPORT, 0, kNone},
    {"volume key's code as a relative axis", EV_REL, KEY_VOLUMEUP, 1, kNone},
    {"axis code as a key", EV_KEY, REL_X, 1, kNone},
    {"switch", EV_SW, SW_LID, 1, kNone},
    {"scan code beside a key", EV_MSC, MSC_SCAN, 0x15, kNone},
};

TEST(InputEventMapping, EachEventAsTheTableSays) {
    for (const EventCase& c : kEvents) {
        EXPECT_EQ(map_input_event(c.type, c.code, c.value), c.move) << c.what;
    }
}

// A move goes through the attenuator's own operations: its limit holds,
// a step ends mute, and each step reaches the board and the listeners.
TEST(InputActions, ThroughTheAttenuatorWithItsLimit) {
    // One number serves for both relay writes and listener calls. From 38 with the limit at 40,
    // up(64) makes two steps and so two writes. From 2 and muted, down(64) also makes two: the
    // first step ends mute in the same write.
    struct Case {
        const char* what;
        AttenuatorState from;
        InputMove move;
        AttenuatorState to;
        size_t writes;
    } const cases[] = {
        {"three detents up", {10, false}, up(3), {13, false}, 3},
        {"past the limit", {38, false}, up(64), {40, false}, 2},
        {"at the limit, muted", {40, true}, up(1), {40, true}, 0},
        {"down to 0", {2, true}, down(64), {0, false}, 2},
        {"mute", {20, false}, kToggle, {20, true}, 1},
        {"nothing", {20, false}, kNone, {20, false}, 0},
    };
    struct Counter final : AttenuatorListener {
        size_t changes = 0;
        void attenuator_changed(AttenuatorState, AttenuatorState) override { ++changes; }
    };
    // A new directory, board and attenuator for each row, so no state or relay log carries over.
    for (const Case& c : cases) {
        tt::ScopedTempDir dir;
        tt::SimBoard sim(dir.file("board"));
        SimBoard board(sim.dir().c_str());
        ASSERT_TRUE(board.set_up());
        Attenuator attenuator(board, 40);
        // Starting comes before the listener is added and the writes are counted, so that only
        // what the move causes is measured.
        attenuator.start(c.from);
        Counter counter;
        attenuator.add_listener(counter);
        const size_t before = sim.relay_writes().size();
        act_on(attenuator, c.move);
        EXPECT_EQ(attenuator.state(), c.to) << c.what;
        EXPECT_EQ(sim.relay_writes().size() - before, c.writes) << c.what;
        EXPECT_EQ(counter.changes, c.writes) << c.what;
    }
}

using Device = std::unique_ptr<libevdev, decltype(&libevdev_free)>;
using Codes = std::initializer_list<std::pair<unsigned, unsigned>>;

// Builds a device that exists only in memory, with no descriptor behind it; the returned pointer
// owns it and frees it with libevdev_free.
Device device_with(Codes codes) {
    Device d(libevdev_new(), &libevdev_free);
    for (const auto& [type, code] : codes) {
        // Enabling a code enables its type as well. The null data is right for keys, relative axes
        // and switches, but an EV_ABS code would need a filled input_absinfo here.
        EXPECT_EQ(libevdev_enable_event_code(d.get(), type, code, nullptr), 0)
            << type << " " << code;
    }
    return d;
}

// The codes member only refers to its list, so a row must not be copied to outlive the table it is
// written in.
struct AutoCase {
    const char* what;
    Codes codes;
    bool taken;
};

// Pairs of rows show what tips the choice: REL_X alone is taken, but not beside BTN_LEFT or
// BTN_TOUCH; KEY_VOLUMEUP is taken with a digit, but not with a letter. Q, L and M come from the
// three letter rows, so checking a single row of keys would not be enough.
TEST(InputAutoChoice, VolumeControlsButNeverKeyboardsOrPointers) {
    const AutoCase cases[] = {
        {"the kernel's IR receiver with a keymap", {{EV_KEY, KEY_VOLUMEUP}, {EV_KEY, KEY_1}}, true},
        {"a keyboard's consumer-control node", {{EV_KEY, KEY_MUTE}, {EV_KEY, KEY_PLAYPAUSE}}, true},
        {"a rotary encoder", {{EV_REL, REL_X}}, true},
        {"an encoder on REL_Y with its push switch", {{EV_REL, REL_Y}, {EV_KEY, KEY_MUTE}}, true},
        {"a USB dial", {{EV_REL, REL_DIAL}, {EV_KEY, BTN_0}}, true},
        {"volume down alone", {{EV_KEY, KEY_VOLUMEDOWN}}, true},
        {"a keyboard with volume keys", {{EV_KEY, KEY_VOLUMEUP}, {EV_KEY, KEY_Q}}, false},
        {"a keyboard that only has its last letter", {{EV_KEY, KEY_MUTE}, {EV_KEY, KEY_M}}, false},
        {"a keyboard's middle row", {{EV_KEY, KEY_MUTE}, {EV_KEY, KEY_L}}, false},
        {"a mouse",
         {{EV_REL, REL_X}, {EV_REL, REL_Y}, {EV_REL, REL_WHEEL}, {EV_KEY, BTN_LEFT}},
         false},
        {"a touch pad", {{EV_KEY, BTN_TOUCH}, {EV_REL, REL_X}}, false},
        {"a power button", {{EV_KEY, KEY_POWER}}, false},
        {"a lid switch", {{EV_SW, SW_LID}}, false},
        {"nothing at all", {}, false},
    };
    for (const AutoCase& c : cases) {
        const Device d = device_with(c.codes);
        EXPECT_EQ(auto_takes(d.get()), c.taken) << c.what;
    }
}

}  // namespace
