#include "control/commands.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/attenuator.h"

namespace {

struct Reply {
    enum class Kind { success, failure, number, status, watch };
    Kind kind;
    int number = 0;
    AttenuatorState status{};
};

Reply accepted(bool ok) {
    return {ok ? Reply::Kind::success : Reply::Kind::failure};
}
Reply number(int n) {
    return {Reply::Kind::number, n};
}
Reply status(AttenuatorState s) {
    return {Reply::Kind::status, 0, s};
}

// What a command does with the text after "=".
enum class Value {
    needed,   // without one the request answers FAILURE
    ignored,  // read (a number, if any), then left unused
    refused,  // any "=" after the word answers FAILURE
};

struct Command {
    const char* word;
    Value value;
    Reply (*run)(Attenuator& attenuator, int value);
};

constexpr Command kCommands[] = {
    {"SET_VOLUME", Value::needed, [](Attenuator& a, int v) { return accepted(a.set_step(v)); }},
    {"GET_VOLUME", Value::ignored, [](Attenuator& a, int) { return number(a.step()); }},
    {"SET_MUTE", Value::needed, [](Attenuator& a, int v) { return accepted(a.set_mute(v)); }},
    {"SET_STEP", Value::needed,
     [](Attenuator& a, int v) { return accepted(a.set_step_keeping_mute(v)); }},
    {"GET_MUTE", Value::ignored, [](Attenuator& a, int) { return number(a.muted() ? 1 : 0); }},
    // As the remote's keys; the reply is the state the change left.
    {"VOLUME_UP", Value::refused,
     [](Attenuator& a, int) {
         AttenuatorState after;
         a.step_up(&after);
         return number(after.step);
     }},
    {"VOLUME_DOWN", Value::refused,
     [](Attenuator& a, int) {
         AttenuatorState after;
         a.step_down(&after);
         return number(after.step);
     }},
    {"TOGGLE_MUTE", Value::refused,
     [](Attenuator& a, int) {
         AttenuatorState after;
         a.toggle_mute(&after);
         return number(after.muted ? 1 : 0);
     }},
    {"GET_STATUS", Value::refused, [](Attenuator& a, int) { return status(a.state()); }},
    {"WATCH", Value::refused, [](Attenuator&, int) { return Reply{Reply::Kind::watch}; }},
    // The largest step any input may set: what a mixer shows as its top.
    {"GET_MAX_STEP", Value::refused, [](Attenuator& a, int) { return number(a.max_step()); }},
};

// atoi, but a number beyond the int range gives the nearest limit instead
// of wrapping into range, and a text that does not begin with a number
// (white space and a sign aside) is none: "on" or "max" must not read as 0.
std::optional<int> leading_number(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text) return std::nullopt;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

}  // namespace

const char kStartWatch[] = "";

size_t format_status(char* out, AttenuatorState state) {
    return format_status(out, State{state.step, state.muted});
}

const char* handle_request(Attenuator& attenuator, char* request) {
    const size_t length = std::strlen(request);
    char* rest = nullptr;
    const char* word = strtok_r(request, "=", &rest);
    if (word == nullptr) return "FAILURE";
    // The word ended at an "=" rather than at the end of the text.
    const bool equals_after = static_cast<size_t>(word - request) + std::strlen(word) < length;
    // The value runs to the next space; tabs and line ends stay in it.
    const char* text = strtok_r(nullptr, " ", &rest);
    const std::optional<int> value = text != nullptr ? leading_number(text) : std::nullopt;

    for (const Command& c : kCommands) {
        if (std::strcmp(word, c.word) != 0) continue;
        if (text != nullptr && !value) return "FAILURE";
        if (c.value == Value::needed && !value) return "FAILURE";
        if (c.value == Value::refused && equals_after) return "FAILURE";
        const Reply reply = c.run(attenuator, value.value_or(0));
        switch (reply.kind) {
            case Reply::Kind::success:
                return "SUCCESS";
            case Reply::Kind::failure:
                return "FAILURE";
            case Reply::Kind::number:
                // to_chars, not snprintf: printf's machinery took 600 of the
                // 1600 instructions a GET request cost.
                *std::to_chars(request, request + 11, reply.number).ptr = '\0';
                return request;
            case Reply::Kind::status:
                format_status(request, reply.status);
                return request;
            case Reply::Kind::watch:
                return kStartWatch;
        }
    }
    return "FAILURE";
}
