// The command table: one request text in, one reply out, and what the
// request left of the attenuator state, for every request of the protocol
// table the system test also sends over a real socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/commands.h"
#include "protocol_cases.h"
#include "sim_board_fixture.h"

namespace {

class CommandsTest : public SimBoardTest {
  protected:
    // The request in a buffer as the control server reads it: at most 1024
    // bytes and the zero after them, the rest of the buffer left over from
    // before.
    const char* handle(const std::string& request) {
        std::memset(buffer, 'x', sizeof buffer);
        std::memcpy(buffer, request.data(), request.size());
        buffer[request.size()] = '\0';
        return handle_request(attenuator, buffer);
    }
    char buffer[kMaxRequest + 1];
};

class Request : public CommandsTest, public testing::WithParamInterface<tt::ProtocolCase> {};

TEST_P(Request, ReplyAndState) {
    const tt::ProtocolCase& c = GetParam();
    SCOPED_TRACE("request \"" + tt::printable(c.request) + "\"");
    ASSERT_LE(c.request.size(), kMaxRequest);
    ASSERT_STREQ(handle("SET_VOLUME=31"), "SUCCESS");
    for (const std::string& r : c.before) ASSERT_STREQ(handle(r), "SUCCESS") << r;
    const size_t mark = bytes().size();

    const char* reply = handle(c.request);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply, c.reply);
    if (c.reply[0] >= '0' && c.reply[0] <= '9') {
        EXPECT_EQ(reply, buffer) << "a number is written into the request buffer";
    }
    EXPECT_EQ(std::to_string(attenuator.step()), c.volume_after);
    EXPECT_EQ(attenuator.muted() ? "1" : "0", c.mute_after);
    EXPECT_EQ(!bytes_since(mark).empty(), c.writes);
}

INSTANTIATE_TEST_SUITE_P(Protocol, Request, testing::ValuesIn(tt::protocol_cases()),
                         [](const auto& info) {
                             return tt::case_name(info.index, info.param.request);
                         });

// A request no socket can carry: nothing at all.
TEST_F(CommandsTest, EmptyRequestFails) {
    EXPECT_STREQ(handle(""), "FAILURE");
    EXPECT_EQ(attenuator.state(), (AttenuatorState{31, false}));
    EXPECT_TRUE(bytes().empty());
}

// A relay write that fails is reported, but the reply only says whether the
// value was accepted.
TEST_F(CommandsTest, FailedRelayWriteStillAnswersSuccess) {
    sim.set_fault("fail-write", true);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(handle("SET_VOLUME=7"), "SUCCESS");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Writing on I2C\n");
    EXPECT_EQ(attenuator.step(), 7);
}

}  // namespace
