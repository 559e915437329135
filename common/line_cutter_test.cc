// Lines cut the same however the stream is split into reads; too long lines
// come cut and marked; a taker can stop the rest.
#include "common/line_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line as the taker got it, copied because the cutter uses the same room again for the next
// line. The defaulted comparison lets whole vectors be compared.
struct Taken {
    std::string line;
    bool cut;
    bool operator==(const Taken&) const = default;
};

// googletest finds this by its name and argument type and uses it to show a Taken when a
// comparison fails.
void PrintTo(const Taken& t, std::ostream* os) {
    *os << '"' << t.line << '"' << (t.cut ? " cut" : "");
}

// Feeds text in reads of `piece` bytes.
template <size_t N>
std::vector<Taken> cut(LineCutter<N>& cutter, const std::string& text, size_t piece) {
    std::vector<Taken> taken;
    // The last read may be shorter: the ten bytes of "31 0\n40 1\n" in reads of 3 come as 3, 3, 3
    // and 1. The cutter is the caller's, so a line begun here carries over to the next call.
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        cutter.feed(text.data() + at, n, [&](char* line, size_t length, bool was_cut) {
            EXPECT_EQ(line[length], '\0');
            taken.push_back({std::string(line, length), was_cut});
            return true;
        });
    }
    return taken;
}

TEST(LineCutter, SameLinesWhateverTheReads) {
    const struct {
        const char* name;
        std::string text;
        std::vector<Taken> want;
        std::string partial;
    } cases[] = {
        {"lines", "31 0\n40 1\n", {{"31 0", false}, {"40 1", false}}, ""},
        {"empty lines", "\n\nab\n", {{"", false}, {"", false}, {"ab", false}}, ""},
        {"a line begun", "31 0\n4", {{"31 0", false}}, "4"},
        {"exactly the longest", "12345678\n", {{"12345678", false}}, ""},
        {"one too long, then one", "123456789\nok\n", {{"12345678", true}, {"ok", false}}, ""},
        {"a zero byte kept", std::string("a\0b\n", 4), {{std::string("a\0b", 3), false}}, ""},
    };
    for (const auto& c : cases) {
        // Small reads split lines and part them from their newlines; 64 is more than any text
        // here, so each comes in one read.
        for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{64}}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
            LineCutter<8> cutter;
            EXPECT_EQ(cut(cutter, c.text, piece), c.want);
            EXPECT_EQ(cutter.partial(), c.partial);
        }
    }
}

TEST(LineCutter, OverflowingShowsBeforeTheLineEnds) {
    LineCutter<4> cutter;
    // Four bytes fill the room exactly, which is not yet too long; the first byte of "URE" is what
    // sets the mark.
    EXPECT_EQ(cut(cutter, "FAIL", 64).size(), 0u);
    EXPECT_FALSE(cutter.overflowing());
    cut(cutter, "URE", 64);
    EXPECT_TRUE(cutter.overflowing());
    EXPECT_EQ(cutter.partial(), "FAIL");
    // Without this, "ab" would be added to the full line and come out as "FAIL", cut.
    cutter.clear();
    EXPECT_FALSE(cutter.overflowing());
    EXPECT_EQ(cut(cutter, "ab\n", 64), (std::vector<Taken>{{"ab", false}}));
}

TEST(LineCutter, ATakerStopsTheRest) {
    LineCutter<8> cutter;
    std::vector<std::string> taken;
    const std::string text = "one\nstop\nnever\n";
    const bool went_on = cutter.feed(text.data(), text.size(), [&](char* line, size_t, bool) {
        taken.emplace_back(line);
        // False at the second line ends feed there, so "never" is not taken although it came in
        // the same read.
        return taken.back() != "stop";
    });
    EXPECT_FALSE(went_on);
    EXPECT_EQ(taken, (std::vector<std::string>{"one", "stop"}));
}

// Room for the newline after the longest line: a taker may put it back.
TEST(LineCutter, RoomForTheNewlineAgain) {
    LineCutter<4> cutter;
    std::string with_newline;
    cutter.feed("abcd\n", 5, [&](char* line, size_t length, bool) {
        // The room for a longest line of 4 is 6 bytes: the newline goes to index 4, over the zero
        // byte, and a new zero byte to index 5.
        line[length] = '\n';
        line[length + 1] = '\0';
        with_newline = line;
        return true;
    });
    EXPECT_EQ(with_newline, "abcd\n");
}

}  // namespace
