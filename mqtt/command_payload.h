// What a message on one of the bridge's command topics asks of the daemon:
// one request of the control protocol, or the reason it is dropped.
#pragma once

#include <cstddef>

enum class CommandTopic {
    step,     // <prefix>/step/set: a step, 0 to 63
    mute,     // <prefix>/mute/set: ON, OFF or TOGGLE
    command,  // <prefix>/command: VOLUME_UP, VOLUME_DOWN or TOGGLE_MUTE
};

struct Request {
    char text[16];  // "SET_STEP=63" is the longest
};

// Payloads are short words or numbers; anything longer is no command.
inline constexpr size_t kMaxPayload = 32;

// nullptr with the request in out, or why the payload is no command for
// topic. White space around the word or number is allowed; words in any
// letter case. An empty payload may have a null pointer.
const char* parse_command(CommandTopic topic, const char* payload, size_t len, Request& out);
