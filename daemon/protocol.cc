#include "protocol.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "attenuator.h"

namespace {

char success[] = "SUCCESS";
char failure[] = "FAILURE";

// Rejected by both setters: a setter without a value answers FAILURE.
constexpr int kNoValue = 70;

// atoi, but a number beyond the int range gives the nearest limit instead
// of wrapping into range.
int leading_number(const char* text) {
    const long n = std::strtol(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// to_chars, not snprintf: printf's machinery took 600 of the 1600
// instructions a GET request cost.
char* reply_number(char* data, int number) {
    *std::to_chars(data, data + 11, number).ptr = '\0';
    return data;
}

char* set_volume(char* data, int value) {
    (void)data;
    return ra_vol_set(static_cast<int>(rlyFd), value) < 0 ? failure : success;
}
char* get_volume(char* data, int) {
    return reply_number(data, ra_vol_get());
}
char* set_mute(char* data, int value) {
    (void)data;
    return ra_set_mute(static_cast<int>(rlyFd), value) < 0 ? failure : success;
}
char* get_mute(char* data, int) {
    return reply_number(data, ra_get_mute());
}

struct command {
    const char* word;
    char* (*handler)(char* data, int value);
};

constexpr command kCommands[] = {
    {"SET_VOLUME", set_volume},
    {"GET_VOLUME", get_volume},
    {"SET_MUTE", set_mute},
    {"GET_MUTE", get_mute},
};

}  // namespace

char* process_hw_input(char* data) {
    char* rest = nullptr;
    const char* action = strtok_r(data, "=", &rest);
    if (action == nullptr) return failure;
    // The value runs to the next space; tabs and line ends stay in it.
    const char* val = strtok_r(nullptr, " ", &rest);
    const int value = val != nullptr ? leading_number(val) : kNoValue;

    for (const command& c : kCommands) {
        if (std::strcmp(action, c.word) == 0) return c.handler(data, value);
    }
    return failure;
}
