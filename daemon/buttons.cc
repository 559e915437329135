#include "buttons.h"

// LIRC's parser headers use FILE without including <stdio.h>.
#include <cstdio>

#include <lirc/ir_remote.h>
#include <lirc_client.h>

#include <cstring>
#include <mutex>

#include "attenuator.h"
#include "board/board.h"
#include "key_simulation.h"
#include "lifecycle.h"

const char* glb_string[4];
ir_ncode* ptr[4];

namespace {

// Held by a press while it uses the lircrc strings or the lircd command
// connection, and by shut-down while it releases them.
std::mutex button_lock;
bool lirc_released = false;

struct button {
    int port;  // the whole port byte: exactly this one line low
    const char* name;
    void (*local)();  // null: no local action
};

constexpr button buttons[] = {
    {0xF7, "BUTTON1", [] { ra_mute(static_cast<int>(rlyFd)); }},
    {0xFB, "BUTTON2", nullptr},
    {0xFD, "BUTTON3", [] { ra_vol_dec(static_cast<int>(rlyFd)); }},
    {0xFE, "BUTTON4", [] { ra_vol_inc(static_cast<int>(rlyFd)); }},
};

// stdout may be a file; a line should be there when the press is over.
void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

void simulate(int index) {
    if (ptr[index] == nullptr) {
        std::fprintf(stderr, "%s: %s has no key to simulate: \"%s\" is no key of remote %s\n",
                     progname, buttons[index].name, glb_string[index],
                     config_remotes != nullptr ? config_remotes->name : "(none)");
        return;
    }
    send_key(glb_string[index], index);
}

void act_with_lirc(int index) {
    std::lock_guard lock(button_lock);
    if (lirc_released) return;  // shutting down: the strings are gone
    const char* string = glb_string[index];
    if (string == nullptr) {
        say("\n NULL string ");
        return;
    }
    const button& b = buttons[index];
    if (b.local != nullptr && std::strstr(string, "hardware_control") != nullptr) {
        b.local();
    } else {
        simulate(index);
    }
}

}  // namespace

const char* get_config(lirc_config* config, const char* button) {
    if (config == nullptr) return nullptr;
    // From first, never next: next is liblirc_client's position while the
    // main thread dispatches a key.
    for (const lirc_config_entry* e = config->first; e != nullptr; e = e->next) {
        // liblirc_client keeps other programs' entries in the list too.
        if (e->prog == nullptr || std::strcmp(e->prog, opt_progname) != 0) continue;
        if (e->code == nullptr || e->code->button == nullptr) continue;
        if (std::strcmp(e->code->button, button) != 0) continue;
        return e->config != nullptr ? e->config->string : nullptr;
    }
    return nullptr;
}

void bind_buttons(lirc_config* config) {
    std::lock_guard lock(button_lock);
    lirc_released = false;
    for (int n = 1; n <= 4; ++n) {
        std::snprintf(buff, sizeof buff, "BUTTON%d", n);
        glb_string[n - 1] = get_config(config, buff);
        ptr[n - 1] = nullptr;
        if (glb_string[n - 1] != nullptr && config_remotes != nullptr) {
            ptr[n - 1] = get_code_by_name(config_remotes, glb_string[n - 1]);
        }
    }
}

int ra_read(int fd) {
    const int value = wiringPiI2CRead(fd);
    if (value < 0) std::fputs("Error: Reading from I2C\n", stderr);
    return value;
}

void process_event() {
    const int port = ra_read(static_cast<int>(swFd));
    if (port == -1) {
        std::fputs("Error: Reading from I2C\n", stderr);
        return;
    }
    for (int index = 0; index < 4; ++index) {
        const button& b = buttons[index];
        if (port != b.port) continue;
        if (ir_Enable) {
            act_with_lirc(index);
        } else if (b.local != nullptr) {
            b.local();
        } else {
            say(" Sorry ! Play/Pause button used only, when LIRC runs !!!!");
        }
        return;
    }
}

void release_lirc_under_button_lock(void (*release)()) {
    std::lock_guard lock(button_lock);
    release();
    lirc_released = true;
}
