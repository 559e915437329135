// The control request handler, with the attenuator on the simulated board.
// Each 1024 bytes of input are one request, as the event loop reads them;
// every reply and the state it leaves are checked against a model of the
// protocol written independently of the handler. WATCH is checked up to the
// handler's answer that the stream starts.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "control/commands.h"
#include "core/attenuator.h"
#include "fuzz_support.h"

namespace {

struct model {
    int vol = 31;
    int mute = 0;
};

// The model's word for a request that turns the connection into a watch
// stream (handle_request's kStartWatch).
constexpr const char* kWatchStarts = "<watch>";

// atoi with the result held to the int range; none when the text does not
// begin with a number (white space and one sign aside).
std::optional<int> leading_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    long long n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (n <= static_cast<long long>(INT_MAX) + 1) n = n * 10 + (s[i] - '0');
    }
    if (negative) n = -n;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

std::string expected_reply(std::string_view text, model& m) {
    size_t i = text.find_first_not_of('=');
    if (i == std::string_view::npos) return "FAILURE";
    const size_t word_end = std::min(text.find('=', i), text.size());
    const std::string_view word = text.substr(i, word_end - i);
    std::optional<int> value;  // none: the setters answer FAILURE
    bool value_text = false;
    if (word_end < text.size()) {
        const size_t v = text.find_first_not_of(' ', word_end + 1);
        if (v != std::string_view::npos) {
            value_text = true;
            value = leading_number(text.substr(v, std::min(text.find(' ', v), text.size()) - v));
        }
    }
    // The commands that read a value refuse one that is no number.
    const bool reads_value =
        word == "SET_VOLUME" || word == "GET_VOLUME" || word == "SET_MUTE" || word == "GET_MUTE" ||
        word == "SET_STEP";
    if (reads_value && value_text && !value) return "FAILURE";
    if (word == "SET_VOLUME") {
        if (!value || *value < 0 || *value > 63) return "FAILURE";
        m.vol = *value;
        m.mute = 0;
        return "SUCCESS";
    }
    if (word == "GET_VOLUME") return std::to_string(m.vol);
    if (word == "SET_MUTE") {
        if (!value || *value < 0 || *value > 1) return "FAILURE";
        m.mute = *value;
        return "SUCCESS";
    }
    if (word == "GET_MUTE") return std::to_string(m.mute);
    if (word == "SET_STEP") {
        if (!value || *value < 0 || *value > 63) return "FAILURE";
        m.vol = *value;
        return "SUCCESS";
    }
    // The six that take no value, not even an empty one.
    const bool equals_after = word_end < text.size();
    if (word == "VOLUME_UP" || word == "VOLUME_DOWN") {
        if (equals_after) return "FAILURE";
        const int next = m.vol + (word == "VOLUME_UP" ? 1 : -1);
        if (next >= 0 && next <= 63) {
            m.vol = next;
            m.mute = 0;
        }
        return std::to_string(m.vol);
    }
    if (word == "TOGGLE_MUTE") {
        if (equals_after) return "FAILURE";
        m.mute = 1 - m.mute;
        return std::to_string(m.mute);
    }
    if (word == "GET_STATUS") {
        return equals_after ? "FAILURE" : std::to_string(m.vol) + " " + std::to_string(m.mute);
    }
    if (word == "WATCH") return equals_after ? "FAILURE" : kWatchStarts;
    if (word == "GET_MAX_STEP") return equals_after ? "FAILURE" : "63";
    return "FAILURE";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh attenuator for each input, at its start state.
    Attenuator attenuator(fuzz::silent_board());
    model m;
    static char buffer[kMaxRequest + 1];
    for (size_t at = 0; at < size || at == 0; at += kMaxRequest) {
        const size_t n = std::min(kMaxRequest, size - at);
        std::memcpy(buffer, data + at, n);
        buffer[n] = '\0';
        const std::string want = expected_reply(std::string_view(buffer, std::strlen(buffer)), m);

        const char* reply = handle_request(attenuator, buffer);
        FUZZ_CHECK(reply != nullptr);
        FUZZ_CHECK(reply == buffer || reply == kStartWatch || std::strlen(reply) == 7);
        FUZZ_CHECK(std::strlen(reply) < sizeof buffer);
        FUZZ_CHECK(want == (reply == kStartWatch ? kWatchStarts : reply));
        FUZZ_CHECK(attenuator.state() == (AttenuatorState{m.vol, m.mute == 1}));
        if (size == 0) break;
    }
    return 0;
}
