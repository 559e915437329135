// The attenuator's state as the control protocol carries it: the status line
// "<step> <mute>", the reply to GET_STATUS and each line of a WATCH stream
// (there with a line end).
#pragma once

#include <cstddef>

constexpr int kMaxStep = 63;

struct State {
    // Before anyone has heard from the daemon: step 0 and muted, the quietest
    // thing to show or assume.
    int step = 0;
    bool muted = true;
    bool operator==(const State&) const = default;
};

// "63 1" and its zero byte: the longest status line fits.
constexpr size_t kStatusSize = 5;

// Writes "<step> <mute>" and a zero byte into out (kStatusSize bytes at
// least); returns its length (3 or 4). The step must be 0..kMaxStep.
size_t format_status(char* out, State state);

// Parses exactly "<step> <mute>" (step 0..63 in decimal, at most two digits;
// mute 0 or 1) from text[0..len); anything else is false and leaves out
// alone.
bool parse_status(const char* text, size_t len, State& out);

// Parses exactly a step (0..63 in decimal, at most two digits), as
// GET_VOLUME and GET_MAX_STEP answer; anything else is false and leaves out
// alone.
bool parse_step(const char* text, size_t len, int& out);
