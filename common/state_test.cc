// The state's status line both ways, and the relay byte of a state.
#include "common/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/relay_byte.h"

namespace {

// The step reader takes at most two digits, so "100 0" stops after "10" with two characters read,
// and 2 + 2 is not the length 5. "64 0" fails on the range instead, while a leading zero, as in
// "07 0", is accepted.
TEST(StatusLine, ReadsExactlyStepSpaceMute) {
    const struct {
        const char* text;
        bool ok;
        int step;
        bool muted;
    } cases[] = {
        {"40 0", true, 40, false},  {"0 1", true, 0, true},       {"63 1", true, 63, true},
        {"07 0", true, 7, false},   {"64 0", false, 0, false},    {"40 2", false, 0, false},
        {"40", false, 0, false},    {"40  0", false, 0, false},   {" 40 0", false, 0, false},
        {"40 0 ", false, 0, false}, {"", false, 0, false},        {"100 0", false, 0, false},
        {"-1 0", false, 0, false},  {"FAILURE", false, 0, false}, {"4a 0", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // No row expects step 5, so a refused line that still wrote to out shows up, and so does
        // an accepted one that wrote nothing.
        State out{5, false};
        ASSERT_EQ(parse_status(c.text, std::strlen(c.text), out), c.ok);
        const State want = c.ok ? State{c.step, c.muted} : State{5, false};
        EXPECT_EQ(out.step, want.step);
        EXPECT_EQ(out.muted, want.muted);
    }
}

// A step must fill the whole text: "40 0" starts with a good 40 but leaves two characters over and
// is refused, though parse_status takes it.
TEST(StepReply, ReadsExactlyAStep) {
    const struct {
        const char* text;
        bool ok;
        int step;
    } cases[] = {
        {"40", true, 40},   {"0", true, 0},   {"63", true, 63},      {"07", true, 7},
        {"64", false, 0},   {"", false, 0},   {"100", false, 0},     {"-1", false, 0},
        {" 4", false, 0},   {"4 ", false, 0}, {"FAILURE", false, 0}, {"4a", false, 0},
        {"40 0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        int out = 5;
        ASSERT_EQ(parse_step(c.text, std::strlen(c.text), out), c.ok);
        EXPECT_EQ(out, c.ok ? c.step : 5);
    }
}

// What the daemon writes, every client reads back as the same state.
TEST(StatusLine, EveryStateWrittenReadsBack) {
    for (int step = 0; step <= kMaxStep; ++step) {
        for (const bool muted : {false, true}) {
            // Exactly enough for "63 1" and its zero byte, so a longer line would overrun it.
            char text[kStatusSize];
            const size_t len = format_status(text, {step, muted});
            const std::string want = std::to_string(step) + (muted ? " 1" : " 0");
            EXPECT_EQ(std::string(text, len), want);
            EXPECT_EQ(text[len], '\0');
            State back{};
            ASSERT_TRUE(parse_status(text, len, back)) << want;
            EXPECT_EQ(back, (State{step, muted}));
        }
    }
}

// Un-muted bytes are 0xff minus the step and muted ones 0xbf minus it, so mute lowers the byte by
// 0x40: step 31 gives 0xff - 0x1f = 0xe0, or 0xa0 muted.
TEST(RelayByte, OfAState) {
    const struct {
        State state;
        unsigned byte;
    } cases[] = {
        {{31, false}, 0xe0}, {{31, true}, 0xa0}, {{0, false}, 0xff},
        {{63, false}, 0xc0}, {{0, true}, 0xbf},  {{63, true}, 0x80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_byte(c.state), c.byte) << c.state.step << " " << c.state.muted;
    }
}

}  // namespace
