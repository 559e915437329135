// Every client's reading of a WATCH stream: the daemon's bytes, cut into
// reads of any size, against a model that reads the whole stream at once.
// The first input byte sets how the stream is split; the rest is the stream.
// Every state taken must be a line "<step> <mute>" with step 0..63 and mute
// 0 or 1, in order, and the stream must be given up exactly at the first
// byte that no watch line can hold.
#include <algorithm>
#include <string>
#include <vector>

#include "common/state.h"
#include "common/watch_lines.h"
#include "fuzz_support.h"

namespace {

struct Model {
    std::vector<State> states;
    bool usable = true;
};

bool is_line(const std::string& line, State& out) {
    if (line.size() < 3 || line.size() > 4 || line[line.size() - 2] != ' ') return false;
    const std::string step = line.substr(0, line.size() - 2);
    if (!std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const char mute = line.back();
    if (std::stoi(step) > 63 || (mute != '0' && mute != '1')) return false;
    out = {std::stoi(step), mute == '1'};
    return true;
}

Model model(const std::string& stream) {
    Model m;
    size_t start = 0;
    for (size_t nl; (nl = stream.find('\n', start)) != std::string::npos; start = nl + 1) {
        State s;
        if (!is_line(stream.substr(start, nl - start), s)) {
            m.usable = false;
            return m;
        }
        m.states.push_back(s);
    }
    // A partial last line is usable only while it could still become one.
    m.usable = stream.size() - start <= 4;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return -1;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Model want = model(stream);

    WatchLines lines;
    std::vector<State> got;
    bool usable = true;
    for (size_t at = 0, i = 0; usable && at < stream.size(); ++i) {
        const size_t piece = std::min(stream.size() - at, 1 + (i * 5 + data[0]) % 260);
        usable = lines.feed(stream.data() + at, piece, [&](const State& s) { got.push_back(s); });
        at += piece;
    }
    FUZZ_CHECK(usable == want.usable);
    FUZZ_CHECK(got.size() == want.states.size());
    for (size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i] == want.states[i]);
        FUZZ_CHECK(got[i].step >= 0 && got[i].step <= 63);
    }
    return 0;
}
