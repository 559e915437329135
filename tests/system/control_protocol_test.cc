// The control protocol over a real socket: every request's exact reply and
// what it leaves behind in step and mute state.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "protocol_cases.h"

namespace {

TEST(ControlProtocol, EveryRequestGetsItsReplyAndLeavesItsState) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready());

    for (const tt::ProtocolCase& c : tt::protocol_cases()) {
        SCOPED_TRACE("request \"" + tt::printable(c.request) + "\"");
        // A fresh connection per request: texts sent back to back could be
        // read together as one request.
        ASSERT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=31"), "SUCCESS");
        for (const std::string& r : c.before) {
            ASSERT_EQ(tt::request(daemon.socket_path(), r), "SUCCESS") << r;
        }
        // Each relay byte is written before the reply goes out.
        const size_t written = daemon.board().relay_bytes().size();
        EXPECT_EQ(tt::request(daemon.socket_path(), c.request), c.reply);
        EXPECT_EQ(daemon.board().relay_bytes().size() > written, c.writes);
        EXPECT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), c.volume_after);
        EXPECT_EQ(tt::request(daemon.socket_path(), "GET_MUTE"), c.mute_after);
    }
    EXPECT_TRUE(daemon.running());
}

TEST(ControlProtocol, OneConnectionCarriesRequestsUntilTheClientCloses) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready());

    tt::ControlClient client(daemon.socket_path());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request("SET_VOLUME=40"), "SUCCESS");
    EXPECT_EQ(client.request("GET_VOLUME"), "40");
    EXPECT_EQ(client.request("SET_MUTE=1"), "SUCCESS");
    EXPECT_EQ(client.request("GET_MUTE"), "1");
    EXPECT_EQ(client.request("nonsense"), "FAILURE");
    EXPECT_EQ(client.request("GET_VOLUME"), "40");
}

}  // namespace
