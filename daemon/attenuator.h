// The attenuator: the volume step, the mute flag, and the relay byte that
// shows them on the relay expander. Every operation that reads or changes
// the state runs under one lock, relay write and pre-step included, so the
// relays always end up showing the last state set.
#pragma once

constexpr int switchAddr = 32;  // button expander
constexpr int relayAddr = 33;   // relay expander

// I2C handles; all bits set (-1) while not open. Never closed.
extern unsigned int rlyFd;
extern unsigned int swFd;

// Writes the low byte of data, after the 0x3F pre-step and a 500 us pause
// for the un-muted words of steps 31, 32, 47 and 48. Caller holds the lock.
void ra_write(int fd, unsigned short data);

int ra_vol_inc(int fd);            // 0 changed, 1 already at 63
int ra_vol_dec(int fd);            // 0 changed, 1 already at 0
int ra_vol_set(int fd, int data);  // 0 applied, -1 outside 0..63
int ra_vol_get();
void ra_mute(int fd);               // toggle
int ra_set_mute(int fd, int data);  // 0 applied, -1 outside 0..1
int ra_get_mute();

// Board set-up at start: wiringPi, both handles, the stored step on the
// relays un-muted, the control socket. 0 ready, -1 failed.
int initTessvold();

// Relay words (the low byte goes on the bus).
constexpr unsigned short unmuted_word(unsigned v) {
    return static_cast<unsigned short>(0xFFFF - v);
}
constexpr unsigned short muted_word(unsigned v) {
    return static_cast<unsigned short>(0x00BF - v);
}

// Test hook: puts the state back to its start values (step 31, sound on).
void attenuator_reset_for_test();
