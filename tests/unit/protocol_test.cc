// The control protocol: one request text in, one reply out, and what the
// request left of the attenuator state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "attenuator.h"
#include "protocol.h"
#include "sim_board_fixture.h"

namespace {

using namespace std::string_literals;

struct Case {
    std::string request;  // may hold a zero byte
    int vol_before;
    int mute_before;
    const char* reply;
    int vol_after;
    int mute_after;
    bool writes;  // a relay byte goes out
};

// Start: step 20, sound on, unless the row says otherwise.
const Case kCases[] = {
    {"GET_VOLUME", 20, 0, "20", 20, 0, false},
    {"GET_VOLUME", 0, 0, "0", 0, 0, false},
    {"GET_VOLUME", 63, 1, "63", 63, 1, false},  // also while muted
    {"GET_MUTE", 20, 0, "0", 20, 0, false},
    {"GET_MUTE", 20, 1, "1", 20, 1, false},

    {"SET_VOLUME=0", 20, 0, "SUCCESS", 0, 0, true},
    {"SET_VOLUME=63", 20, 0, "SUCCESS", 63, 0, true},
    {"SET_VOLUME=20", 20, 1, "SUCCESS", 20, 0, true},  // un-mutes
    {"SET_VOLUME=64", 20, 1, "FAILURE", 20, 1, false},
    {"SET_VOLUME=-1", 20, 1, "FAILURE", 20, 1, false},

    {"SET_MUTE=1", 20, 0, "SUCCESS", 20, 1, true},
    {"SET_MUTE=0", 20, 1, "SUCCESS", 20, 0, true},
    {"SET_MUTE=1", 20, 1, "SUCCESS", 20, 1, true},
    {"SET_MUTE=2", 20, 1, "FAILURE", 20, 1, false},
    {"SET_MUTE=-1", 20, 0, "FAILURE", 20, 0, false},

    // No value text.
    {"SET_VOLUME", 20, 0, "FAILURE", 20, 0, false},
    {"SET_VOLUME=", 20, 0, "FAILURE", 20, 0, false},
    {"SET_VOLUME=   ", 20, 0, "FAILURE", 20, 0, false},
    {"SET_MUTE", 20, 1, "FAILURE", 20, 1, false},
    {"SET_MUTE=", 20, 1, "FAILURE", 20, 1, false},

    // The value read as by atoi.
    {"SET_VOLUME=abc", 20, 0, "SUCCESS", 0, 0, true},
    {"SET_VOLUME==5", 20, 0, "SUCCESS", 0, 0, true},  // value text "=5"
    {"SET_VOLUME=12abc", 20, 0, "SUCCESS", 12, 0, true},
    {"SET_VOLUME= 12", 20, 0, "SUCCESS", 12, 0, true},
    {"SET_VOLUME=12 34", 20, 0, "SUCCESS", 12, 0, true},
    {"SET_VOLUME=12=5", 20, 0, "SUCCESS", 12, 0, true},
    {"SET_VOLUME=+12", 20, 0, "SUCCESS", 12, 0, true},
    {"SET_VOLUME=\t12", 20, 0, "SUCCESS", 12, 0, true},  // a tab is no separator
    {"SET_VOLUME=0000000000000000000012", 20, 0, "SUCCESS", 12, 0, true},
    {"SET_MUTE=1\t", 20, 0, "SUCCESS", 20, 1, true},
    {"SET_VOLUME=\t", 20, 0, "SUCCESS", 0, 0, true},  // value text "\t" reads 0
    {"SET_VOLUME=\n", 20, 0, "SUCCESS", 0, 0, true},
    {"SET_VOLUME=99999999999", 20, 0, "FAILURE", 20, 0, false},
    {"SET_VOLUME=-99999999999", 20, 0, "FAILURE", 20, 0, false},
    {"SET_VOLUME=4294967308", 20, 0, "FAILURE", 20, 0, false},  // 2^32 + 12
    {"SET_MUTE=4294967297", 20, 0, "FAILURE", 20, 0, false},    // 2^32 + 1

    // A value on a getter is ignored.
    {"GET_VOLUME=5", 20, 0, "20", 20, 0, false},
    {"GET_MUTE=1", 20, 0, "0", 20, 0, false},

    // The command word is matched exactly.
    {"get_volume", 20, 0, "FAILURE", 20, 0, false},
    {" GET_VOLUME", 20, 0, "FAILURE", 20, 0, false},
    {"SET_VOLUME 5", 20, 0, "FAILURE", 20, 0, false},
    {"SET_VOLUMES=5", 20, 0, "FAILURE", 20, 0, false},
    {"GET_VOLUME\n", 20, 0, "FAILURE", 20, 0, false},
    {"GET_VOLUMEGET_MUTE", 20, 0, "FAILURE", 20, 0, false},
    {"=GET_VOLUME", 20, 0, "20", 20, 0, false},
    {"==SET_VOLUME=5", 20, 0, "SUCCESS", 5, 0, true},
    {"SET_VOLUME=5\n", 20, 0, "SUCCESS", 5, 0, true},

    // The request ends at its first zero byte.
    {"GET_MUTE\0SET_MUTE=1"s, 20, 0, "0", 20, 0, false},
    {"SET_VOLUME=5\0"
     "0"s,
     20, 0, "SUCCESS", 5, 0, true},
    {""s, 20, 0, "FAILURE", 20, 0, false},
    {"\0GET_VOLUME"s, 20, 0, "FAILURE", 20, 0, false},
    {"===", 20, 0, "FAILURE", 20, 0, false},

    // A full 1024-byte request.
    {"SET_VOLUME=" + std::string(1013, ' '), 20, 0, "FAILURE", 20, 0, false},
    {"SET_VOLUME=" + std::string(1011, '0') + "42", 20, 0, "SUCCESS", 42, 0, true},
};

std::string printable(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\0') {
            out += "\\0";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else {
            out += ch;
        }
    }
    return out.size() > 40 ? out.substr(0, 40) + "...(" + std::to_string(s.size()) + " bytes)"
                           : out;
}

class ProtocolTest : public SimBoardTest, public testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        saved_rly = rlyFd;
        rlyFd = static_cast<unsigned>(relay);
    }
    void TearDown() override {
        rlyFd = saved_rly;
        SimBoardTest::TearDown();
    }
    unsigned saved_rly = 0;
};

TEST_P(ProtocolTest, RequestReplyAndState) {
    const Case& c = GetParam();
    SCOPED_TRACE("request \"" + printable(c.request) + "\"");
    ASSERT_LE(c.request.size(), 1024u);
    ASSERT_EQ(ra_vol_set(relay, c.vol_before), 0);
    ASSERT_EQ(ra_set_mute(relay, c.mute_before), 0);
    const size_t mark = bytes().size();

    // The event loop's request buffer: 1024 bytes and the zero after them.
    char buffer[1025];
    std::memset(buffer, 'x', sizeof buffer);
    std::memcpy(buffer, c.request.data(), c.request.size());
    buffer[c.request.size()] = '\0';

    const char* reply = process_hw_input(buffer);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, c.reply);
    if (c.reply[0] >= '0' && c.reply[0] <= '9') {
        EXPECT_EQ(reply, buffer) << "a number is written into the request buffer";
    }
    EXPECT_EQ(ra_vol_get(), c.vol_after);
    EXPECT_EQ(ra_get_mute(), c.mute_after);
    EXPECT_EQ(bytes_since(mark).size() > 0, c.writes);
}

INSTANTIATE_TEST_SUITE_P(Requests, ProtocolTest, testing::ValuesIn(kCases));

// A relay write that fails is reported, but the reply only says whether the
// value was accepted.
using ProtocolBoardTest = SimBoardTest;

TEST_F(ProtocolBoardTest, FailedRelayWriteStillAnswersSuccess) {
    const unsigned saved = rlyFd;
    rlyFd = static_cast<unsigned>(relay);
    board.set_fault("fail-write", true);
    char request[] = "SET_VOLUME=7";
    testing::internal::CaptureStderr();
    EXPECT_STREQ(process_hw_input(request), "SUCCESS");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Writing on I2C\n");
    EXPECT_EQ(ra_vol_get(), 7);
    rlyFd = saved;
}

}  // namespace
