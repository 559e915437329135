/*
 * Keeps the volume step and the mute flag and writes the relay word for them to the expander. The
 * operations on that state take attenuator_lock, and those that change the relays call show while
 * still holding it, so relay writes follow the order of the changes. Step changes also notify the
 * autosave, whose saver thread later reads the step back through ra_vol_get.
 */
#include "attenuator.h"

#include <time.h>

#include <cstdio>
#include <mutex>

#include "autosave.h"
#include "board/board.h"
#include "event_loop.h"
#include "paths.h"
#include "state_file.h"

unsigned int rlyFd = static_cast<unsigned int>(-1);
unsigned int swFd = static_cast<unsigned int>(-1);

namespace {

constexpr unsigned kMaxStep = 63;
constexpr unsigned kStartStep = 31;

unsigned int vol = kStartStep;
unsigned char mute = 0;
std::mutex attenuator_lock;

// The relays of these four steps must open before they close.
constexpr unsigned short kPreStepWords[] = {unmuted_word(31), unmuted_word(32), unmuted_word(47),
                                            unmuted_word(48)};
constexpr int kPreStepByte = 0x3F;

// Compares the whole word, not just the byte sent: un-muted step 31 is 0xFFE0 and matches, while
// its muted word 0x00A0 does not and is written without the pre-step.
bool needs_pre_step(unsigned short data) {
    for (unsigned short word : kPreStepWords) {
        if (word == data) return true;
    }
    return false;
}

void pause_500us() {
    timespec pause{0, 500L * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) != 0) {
    }
}

void show(int fd) {
    ra_write(fd, mute ? muted_word(vol) : unmuted_word(vol));
}

}  // namespace

void ra_write(int fd, unsigned short data) {
    if (needs_pre_step(data)) {
        wiringPiI2CWrite(fd, kPreStepByte);
        pause_500us();
    }
    if (wiringPiI2CWrite(fd, data & 0xFF) < 0) std::fputs("Error: Writing on I2C\n", stderr);
}

int ra_vol_inc(int fd) {
    std::lock_guard lock(attenuator_lock);
    // At the top nothing is touched, mute included: a muted step 63 stays muted.
    if (vol >= kMaxStep) return 1;
    ++vol;
    mute = 0;
    show(fd);
    autosave_step_changed();
    return 0;
}

int ra_vol_dec(int fd) {
    std::lock_guard lock(attenuator_lock);
    if (vol == 0) return 1;
    --vol;
    mute = 0;
    show(fd);
    autosave_step_changed();
    return 0;
}

int ra_vol_set(int fd, int data) {
    // The cast turns negative values into huge ones, so one comparison refuses both ends.
    if (static_cast<unsigned>(data) > kMaxStep) return -1;
    std::lock_guard lock(attenuator_lock);
    // Setting the current step again still un-mutes and rewrites the relays; only the save is
    // skipped.
    const bool changed = vol != static_cast<unsigned>(data);
    vol = static_cast<unsigned>(data);
    mute = 0;
    show(fd);
    if (changed) autosave_step_changed();
    return 0;
}

int ra_vol_get() {
    std::lock_guard lock(attenuator_lock);
    return static_cast<int>(vol);
}

void ra_mute(int fd) {
    std::lock_guard lock(attenuator_lock);
    mute = static_cast<unsigned char>(1 - mute);
    show(fd);
}

int ra_set_mute(int fd, int data) {
    if (static_cast<unsigned>(data) > 1) return -1;
    std::lock_guard lock(attenuator_lock);
    mute = static_cast<unsigned char>(data);
    show(fd);
    return 0;
}

int ra_get_mute() {
    std::lock_guard lock(attenuator_lock);
    return mute;
}

int initTessvold() {
    if (wiringPiSetup() < 0) {
        std::fputs("Error: Unable to setup wiringPi\n", stderr);
        return -1;
    }
    swFd = static_cast<unsigned>(wiringPiI2CSetup(switchAddr));
    rlyFd = static_cast<unsigned>(wiringPiI2CSetup(relayAddr));
    // Comes after rlyFd is opened because setting the step writes the relays straight away.
    ra_vol_set(static_cast<int>(rlyFd), retriveVol());
    rafd = static_cast<unsigned>(open_socket(control_socket_path()));
    return rafd == static_cast<unsigned>(-1) ? -1 : 0;
}

void attenuator_reset_for_test() {
    std::lock_guard lock(attenuator_lock);
    vol = kStartStep;
    mute = 0;
}
