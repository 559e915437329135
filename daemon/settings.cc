/*
 * Walks a table that pairs each variable with a description of a good value and a function that
 * parses it into Settings. The first value refused ends the walk, so the table's order decides
 * which of several bad ones is reported; settings taken before it stay changed.
 */
#include "settings.h"

#include <grp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// A whole decimal number from low to high: a setting is typed by a person,
// so "5x" or " 5" is a mistake to show, not a 5.
std::optional<int> whole_number(const char* text, int low, int high) {
    int n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        n = n * 10 + (*c - '0');
        // Checked after each digit, so n never exceeds high before the next multiplication: with
        // 63 it reaches 639 at most, and a long run of digits cannot overflow. Leading zeros pass,
        // so "007" is 7.
        if (n > high) return std::nullopt;
    }
    if (n < low) return std::nullopt;
    return n;
}

struct Setting {
    const char* variable;
    const char* expected;  // what a good value is, for the report
    bool (*take)(Settings& settings, const char* value);
};

// Leaves step as it was when the value is refused.
bool take_step(const char* value, int& step) {
    const std::optional<int> n = whole_number(value, 0, kMaxStep);
    if (n) step = *n;
    return n.has_value();
}

constexpr Setting kSettings[] = {
    {"TESSVOLD_MAX_STEP", "a step from 0 to 63",
     [](Settings& s, const char* v) { return take_step(v, s.max_step); }},
    {"TESSVOLD_START_MAX", "a step from 0 to 63",
     [](Settings& s, const char* v) {
         // start_max is an optional, which take_step cannot fill, so it is set only once the
         // number is known to be good.
         int step = 0;
         if (!take_step(v, step)) return false;
         s.start_max = step;
         return true;
     }},
    {"TESSVOLD_START_MUTED", "0 or 1",
     [](Settings& s, const char* v) {
         const std::optional<int> n = whole_number(v, 0, 1);
         if (n) s.start_muted = *n == 1;
         return n.has_value();
     }},
    {"TESSVOLD_SOCKET_GROUP", "the name of a group",
     [](Settings& s, const char* v) {
         const group* g = getgrnam(v);  // start-up: no other thread yet
         if (g != nullptr) s.socket_group = g->gr_gid;
         return g != nullptr;
     }},
    {"TESSVOLD_INPUT", "a comma-separated list of device paths, name:NAME and auto",
     [](Settings& s, const char* v) { return parse_input_specs(v, s.inputs); }},
};

}  // namespace

bool read_settings(Settings& settings) {
    for (const Setting& s : kSettings) {
        const char* value = std::getenv(s.variable);
        if (value == nullptr || value[0] == '\0') continue;
        if (!s.take(settings, value)) {
            std::fprintf(stderr, "Bad %s \"%s\": %s is needed\n", s.variable, value, s.expected);
            return false;
        }
    }
    return true;
}

int start_step(const Settings& settings, int stored_step) {
    // Tests whether a maximum was given, not its value, so a maximum of 0 still counts. With 20, a
    // stored 31 starts at 20 and a stored 10 stays 10.
    return settings.start_max ? std::min(stored_step, *settings.start_max) : stored_step;
}
