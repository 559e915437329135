// The MQTT bridge's command payloads: what a message on a command topic
// asks of the daemon, against a model written from the man page's table.
// The first input byte picks the topic; the rest is the payload.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "mqtt/command_payload.h"

namespace {

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char above 127 could
    // become.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The request the payload makes, "" for none.
std::string model(CommandTopic topic, const std::string& payload) {
    // The size limit applies to the raw payload, before trimming: 31 blanks and a "5" pass, 32
    // blanks and a "5" do not.
    if (payload.size() > 32 || payload.find('\0') != std::string::npos) return "";
    const char* space = " \t\n\r";
    const size_t first = payload.find_first_not_of(space);
    if (first == std::string::npos) return "";
    const std::string text = payload.substr(first, payload.find_last_not_of(space) - first + 1);
    const std::string word = upper(text);
    switch (topic) {
        case CommandTopic::step: {
            // Without a dot, find gives npos and substr takes the whole text.
            const size_t dot = text.find('.');
            const std::string whole = text.substr(0, dot);
            if (whole.empty() || !std::all_of(whole.begin(), whole.end(), ::isdigit)) return "";
            if (dot != std::string::npos) {
                const std::string fraction = text.substr(dot + 1);
                // A fraction must be present and all zeros: "12.0" is step 12, while "12." and
                // "12.5" ask for nothing.
                if (fraction.empty() || fraction.find_first_not_of('0') != std::string::npos) {
                    return "";
                }
            }
            // Strips leading zeros but keeps the last digit: "007" becomes "7". For "000" the
            // search finds nothing, and the minimum picks index 2, leaving "0".
            const std::string digits = whole.substr(std::min(whole.find_first_not_of('0'), whole.size() - 1));
            // The length is tested first, so stoi sees two digits at most and cannot throw on a
            // huge number.
            if (digits.size() > 2 || std::stoi(digits) > 63) return "";
            return "SET_STEP=" + std::to_string(std::stoi(digits));
        }
        case CommandTopic::mute:
            if (word == "ON" || word == "1") return "SET_MUTE=1";
            if (word == "OFF" || word == "0") return "SET_MUTE=0";
            return word == "TOGGLE" ? "TOGGLE_MUTE" : "";
        case CommandTopic::command:
            if (word == "VOLUME_UP" || word == "VOLUME_DOWN" || word == "TOGGLE_MUTE") return word;
            return "";
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a topic byte there is nothing to test; -1 tells libFuzzer to keep the input out of
    // the corpus.
    if (size == 0) return -1;
    const CommandTopic topic = static_cast<CommandTopic>(data[0] % 3);
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string want = model(topic, payload);

    Request out;
    // Filled with non-zero bytes so that a missing terminator shows: the memchr below must find a
    // zero that parse_command wrote, and only then is the text compared as a string.
    std::memset(out.text, 'x', sizeof out.text);
    const char* why = parse_command(topic, payload.data(), payload.size(), out);
    // A null reason means a request was made, and must coincide with the model giving a non-empty
    // one.
    FUZZ_CHECK((why == nullptr) == !want.empty());
    if (why == nullptr) {
        FUZZ_CHECK(std::memchr(out.text, '\0', sizeof out.text) != nullptr);
        FUZZ_CHECK(want == out.text);
    } else {
        FUZZ_CHECK(why[0] != '\0');
    }
    return 0;
}
