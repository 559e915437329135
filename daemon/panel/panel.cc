/*
 * Turns a button edge into an action. on_button_edge reads the port and finds the one button it
 * stands for. Until use_lirc is called, the button's local action runs directly; afterwards its
 * lircrc config string decides between that action and a simulated key press queued for lircd.
 */
#include "panel/panel.h"

#include <cstdio>
#include <cstring>

#include "core/attenuator.h"
#include "lirc/key_simulator.h"
#include "lirc/lircrc.h"
#include "util/program.h"

namespace {

struct Button {
    int port;  // the whole port byte: exactly this one line low
    const char* name;
    void (*local)(Attenuator& attenuator);  // null: no local action
};

// A pressed button pulls its bit to 0: 0xFE is bit 0 low, 0xF7 bit 3. Two at once, such as 0xFC,
// or none, 0xFF, match no entry and do nothing. bindings_ uses the same indexes.
constexpr Button kButtonTable[kButtons] = {
    {0xF7, "BUTTON1", [](Attenuator& a) { a.toggle_mute(); }},
    {0xFB, "BUTTON2", nullptr},
    {0xFD, "BUTTON3", [](Attenuator& a) { a.step_down(); }},
    {0xFE, "BUTTON4", [](Attenuator& a) { a.step_up(); }},
};

// stdout may be a file; a line should be there when the press is over.
void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

}  // namespace

Panel::Panel(Board& board, Attenuator& attenuator) : board_(board), attenuator_(attenuator) {}

void Panel::use_lirc(const lirc_config* lircrc, const char* prog, KeySimulator& keys) {
    // Only the pointer is kept, so keys must outlive the presses served here.
    keys_ = &keys;
    for (int i = 0; i < kButtons; ++i) {
        Binding& b = bindings_[i];
        b.config = lircrc_config_for(lircrc, prog, kButtonTable[i].name);
        b.key = keys.find_key(b.config);
    }
}

void Panel::simulate(int button) {
    const Binding& b = bindings_[button];
    if (b.key == nullptr) {
        std::fprintf(stderr, "%s: %s has no key to simulate: \"%s\" is no key of remote %s\n",
                     kProgramName, kButtonTable[button].name, b.config, keys_->remote_name());
        return;
    }
    // A full queue is reported once per run of drops; the next press that gets in re-arms the
    // message.
    if (keys_->queue(*b.key)) {
        dropping_ = false;
    } else if (!dropping_) {
        dropping_ = true;
        std::fprintf(stderr, "%s: %s dropped: %d presses already wait for lircd\n", kProgramName,
                     kButtonTable[button].name, KeySimulator::kWaiting);
    }
}

void Panel::act_with_lirc(int button) {
    const char* config = bindings_[button].config;
    if (config == nullptr) {
        say("\n NULL string ");
        return;
    }
    const Button& b = kButtonTable[button];
    // The text may stand anywhere in the config string. BUTTON2 has no local action, so it is
    // simulated even with this text.
    if (b.local != nullptr && std::strstr(config, "hardware_control") != nullptr) {
        b.local(attenuator_);
    } else {
        simulate(button);
    }
}

void Panel::on_button_edge() {
    const int port = board_.read_buttons();
    if (port < 0) {
        // Once for the read, once for the press it spoils.
        std::fputs("Error: Reading from I2C\n", stderr);
        std::fputs("Error: Reading from I2C\n", stderr);
        return;
    }
    for (int i = 0; i < kButtons; ++i) {
        const Button& b = kButtonTable[i];
        // The whole byte is compared, so at most one entry matches.
        if (port != b.port) continue;
        if (keys_ != nullptr) {
            act_with_lirc(i);
        } else if (b.local != nullptr) {
            b.local(attenuator_);
        } else {
            say(" Sorry ! Play/Pause button used only, when LIRC runs !!!!");
        }
        return;
    }
}
