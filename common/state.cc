#include "common/state.h"

size_t format_status(char* out, State state) {
    size_t at = 0;
    if (state.step >= 10) out[at++] = static_cast<char>('0' + state.step / 10);
    out[at++] = static_cast<char>('0' + state.step % 10);
    out[at++] = ' ';
    out[at++] = state.muted ? '1' : '0';
    out[at] = '\0';
    return at;
}

namespace {

// The step at the start of text[0..len): its digits, or 0 when there is none.
size_t leading_step(const char* text, size_t len, int& step) {
    size_t at = 0;
    step = 0;
    // At most two digits: the step never needs more, and no number can wrap.
    while (at < len && at < 2 && text[at] >= '0' && text[at] <= '9') {
        step = step * 10 + (text[at] - '0');
        ++at;
    }
    return step <= kMaxStep ? at : 0;
}

}  // namespace

bool parse_step(const char* text, size_t len, int& out) {
    int step;
    const size_t at = leading_step(text, len, step);
    if (at == 0 || at != len) return false;
    out = step;
    return true;
}

bool parse_status(const char* text, size_t len, State& out) {
    int step;
    const size_t at = leading_step(text, len, step);
    if (at == 0) return false;
    if (at + 2 != len || text[at] != ' ') return false;
    const char mute = text[at + 1];
    if (mute != '0' && mute != '1') return false;
    out.step = step;
    out.muted = mute == '1';
    return true;
}
