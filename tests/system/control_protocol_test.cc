// The control protocol over a real socket: every request's exact reply and
// what it leaves behind in step and mute state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

struct Case {
    std::vector<std::string> before;  // sent first, each must answer SUCCESS
    std::string request;
    std::string reply;
    std::string volume_after;
    std::string mute_after;
};

const Case kCases[] = {
    {{}, "GET_VOLUME", "31", "31", "0"},
    {{}, "GET_MUTE", "0", "31", "0"},
    {{"SET_MUTE=1"}, "GET_VOLUME", "31", "31", "1"},
    {{"SET_MUTE=1"}, "GET_MUTE", "1", "31", "1"},

    {{}, "SET_VOLUME=0", "SUCCESS", "0", "0"},
    {{}, "SET_VOLUME=63", "SUCCESS", "63", "0"},
    {{"SET_MUTE=1"}, "SET_VOLUME=64", "FAILURE", "31", "1"},
    {{"SET_MUTE=1"}, "SET_VOLUME=-1", "FAILURE", "31", "1"},
    {{"SET_MUTE=1"}, "SET_VOLUME=20", "SUCCESS", "20", "0"},

    {{}, "SET_MUTE=1", "SUCCESS", "31", "1"},
    {{"SET_MUTE=1"}, "SET_MUTE=0", "SUCCESS", "31", "0"},
    {{"SET_MUTE=1"}, "SET_MUTE=2", "FAILURE", "31", "1"},
    {{}, "SET_MUTE=-1", "FAILURE", "31", "0"},

    // Setters without a value.
    {{}, "SET_VOLUME", "FAILURE", "31", "0"},
    {{}, "SET_VOLUME=", "FAILURE", "31", "0"},
    {{}, "SET_VOLUME=   ", "FAILURE", "31", "0"},
    {{}, "SET_MUTE", "FAILURE", "31", "0"},
    {{"SET_MUTE=1"}, "SET_MUTE=", "FAILURE", "31", "1"},

    // The value is read as atoi reads it.
    {{}, "SET_VOLUME=abc", "SUCCESS", "0", "0"},
    {{}, "SET_VOLUME==5", "SUCCESS", "0", "0"},
    {{}, "SET_VOLUME=12abc", "SUCCESS", "12", "0"},
    {{}, "SET_VOLUME= 12", "SUCCESS", "12", "0"},
    {{}, "SET_VOLUME=12 34", "SUCCESS", "12", "0"},
    {{}, "SET_VOLUME=12=5", "SUCCESS", "12", "0"},
    {{}, "SET_VOLUME=+12", "SUCCESS", "12", "0"},
    {{}, "SET_VOLUME=\t12", "SUCCESS", "12", "0"},
    {{}, "SET_VOLUME=5\n", "SUCCESS", "5", "0"},
    {{}, "SET_MUTE=1\n", "SUCCESS", "31", "1"},

    // Beyond the 32-bit range: the nearest limit, never a wrapped value.
    {{}, "SET_VOLUME=99999999999", "FAILURE", "31", "0"},
    {{}, "SET_VOLUME=-99999999999", "FAILURE", "31", "0"},
    {{}, "SET_VOLUME=4294967308", "FAILURE", "31", "0"},
    {{}, "SET_MUTE=4294967297", "FAILURE", "31", "0"},

    // Getters ignore their value.
    {{}, "GET_VOLUME=5", "31", "31", "0"},
    {{"SET_MUTE=1"}, "GET_MUTE=0", "1", "31", "1"},

    // The command word is matched exactly.
    {{}, "get_volume", "FAILURE", "31", "0"},
    {{}, " GET_VOLUME", "FAILURE", "31", "0"},
    {{}, "SET_VOLUME 5", "FAILURE", "31", "0"},
    {{}, "GET_VOLUME\n", "FAILURE", "31", "0"},
    {{}, "GET_VOLUMEGET_MUTE", "FAILURE", "31", "0"},
    {{}, "SET_VOLUMES=5", "FAILURE", "31", "0"},
    {{}, "=GET_VOLUME", "31", "31", "0"},
    {{}, "==SET_VOLUME=7", "SUCCESS", "7", "0"},

    // Nothing to read as a command word.
    {{}, "\0GET_VOLUME"s, "FAILURE", "31", "0"},
    {{}, "=", "FAILURE", "31", "0"},
    {{}, "===", "FAILURE", "31", "0"},
    {{}, "GET_VOLUME\0SET_VOLUME=1"s, "31", "31", "0"},
};

std::string printable(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

TEST(ControlProtocol, EveryRequestGetsItsReplyAndLeavesItsState) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready());

    for (const Case& c : kCases) {
        SCOPED_TRACE("request \"" + printable(c.request) + "\"");
        // A fresh connection per request: texts sent back to back could be
        // read together as one request.
        ASSERT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=31"), "SUCCESS");
        for (const std::string& r : c.before) {
            ASSERT_EQ(tt::request(daemon.socket_path(), r), "SUCCESS") << r;
        }
        EXPECT_EQ(tt::request(daemon.socket_path(), c.request), c.reply);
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
