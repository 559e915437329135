/*
 * Turns the raw bytes of an MQTT message into the text of one control request, or into a constant
 * string that says why they aren't one. The length and zero-byte checks come first, then white
 * space is cut off, and the topic picks the decimal parser or one of two word tables. The request
 * is written just on success, so a caller must look at the returned pointer before it uses out.
 * Nothing is kept between calls.
 */
#include "command_payload.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The view points into payload and copies nothing, so it must not outlive the message. A payload
// of white space alone gives an empty view, which both parse_step and find_word refuse.
std::string_view trimmed(const char* payload, size_t len) {
    size_t begin = 0;
    size_t end = len;
    while (begin < end && is_space(payload[begin])) ++begin;
    while (end > begin && is_space(payload[end - 1])) --end;
    return {payload + begin, end - begin};
}

bool same_word(std::string_view text, const char* word) {
    // The sizes go first: text has no terminator, and equal lengths keep strncasecmp inside it.
    return text.size() == std::strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

void set(Request& out, const char* text) {
    std::snprintf(out.text, sizeof out.text, "%s", text);
}

// A step in decimal: digits, and a fraction of zeros alone (some senders
// write every number with one, "40.0").
bool parse_step(std::string_view text, unsigned& step) {
    size_t i = 0;
    unsigned value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after each digit, so value can't pass 639 (63, then a 9) and a long run of
        // digits can't overflow. Leading zeros are fine: "007" gives 7.
        if (value > 63) return false;
    }
    if (i == 0) return false;
    if (i < text.size()) {
        if (text[i] != '.' || i + 1 == text.size()) return false;
        for (++i; i < text.size(); ++i) {
            if (text[i] != '0') return false;
        }
    }
    step = value;
    return true;
}

struct Word {
    const char* word;
    const char* request;
};

constexpr Word kMuteWords[] = {
    {"ON", "SET_MUTE=1"}, {"1", "SET_MUTE=1"},       {"OFF", "SET_MUTE=0"},
    {"0", "SET_MUTE=0"},  {"TOGGLE", "TOGGLE_MUTE"},
};

constexpr Word kCommandWords[] = {
    {"VOLUME_UP", "VOLUME_UP"},
    {"VOLUME_DOWN", "VOLUME_DOWN"},
    {"TOGGLE_MUTE", "TOGGLE_MUTE"},
};

template <size_t N>
bool find_word(std::string_view text, const Word (&words)[N], Request& out) {
    for (const Word& w : words) {
        if (same_word(text, w.word)) {
            set(out, w.request);
            return true;
        }
    }
    return false;
}

}  // namespace

const char* parse_command(CommandTopic topic, const char* payload, size_t len, Request& out) {
    if (len > kMaxPayload) return "longer than 32 bytes";
    // libmosquitto hands an empty payload over as a null pointer.
    if (len == 0) return topic == CommandTopic::step ? "not a step from 0 to 63" : "empty";
    if (std::memchr(payload, '\0', len) != nullptr) return "a zero byte in it";
    const std::string_view text = trimmed(payload, len);
    switch (topic) {
        case CommandTopic::step: {
            unsigned step = 0;
            if (!parse_step(text, step)) return "not a step from 0 to 63";
            std::snprintf(out.text, sizeof out.text, "SET_STEP=%u", step);
            return nullptr;
        }
        case CommandTopic::mute:
            return find_word(text, kMuteWords, out) ? nullptr : "not ON, OFF or TOGGLE";
        case CommandTopic::command:
            return find_word(text, kCommandWords, out)
                       ? nullptr
                       : "not VOLUME_UP, VOLUME_DOWN or TOGGLE_MUTE";
    }
    return "unknown topic";
}
