// The bytes the daemon writes to the relay expander, read from the simulated
// board's relay log, for the attenuator's edge cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "relay_cases.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tt::hex;

class RelayBytes : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_.start();
        ASSERT_TRUE(daemon_.wait_ready());
        // Start-up wrote the default step 31 with its pre-step.
        ASSERT_TRUE(daemon_.board().wait_for_relay_writes(2));
    }

    void send(const std::string& command, const std::string& reply = "SUCCESS") {
        EXPECT_EQ(tt::request(daemon_.socket_path(), command), reply) << command;
    }

    // The bytes written while running `commands`; each is written before
    // its reply comes back.
    Bytes written_by(const std::vector<std::string>& commands, const std::string& reply) {
        const size_t before = daemon_.board().relay_bytes().size();
        for (const std::string& c : commands) send(c, reply);
        const Bytes all = daemon_.board().relay_bytes();
        return Bytes(all.begin() + static_cast<long>(before), all.end());
    }

    tt::ScopedTempDir dir_;
    tt::Daemon daemon_{dir_};
};

TEST_F(RelayBytes, EachStateGetsItsByteAndOnlyFourUnmutedStepsThePreStep) {
    for (const tt::RelayCase& c : tt::relay_cases()) {
        const std::string command = c.setting.request();
        SCOPED_TRACE(command + " after " + std::to_string(c.before.size()) + " set-up commands");
        send("SET_VOLUME=31");
        for (const tt::Setting& b : c.before) send(b.request());
        EXPECT_EQ(hex(written_by({command}, "SUCCESS")), hex(c.bytes));
    }
}

TEST_F(RelayBytes, RejectedValuesWriteNothing) {
    send("SET_VOLUME=20");
    send("SET_MUTE=1");
    EXPECT_EQ(
        hex(written_by({"SET_VOLUME=64", "SET_VOLUME=-1", "SET_MUTE=2", "SET_MUTE=-1"}, "FAILURE")),
        "");
    send("GET_VOLUME", "20");
    send("GET_MUTE", "1");
}

TEST_F(RelayBytes, PreStepIsHeldAtLeast500Microseconds) {
    for (const char* c : {"SET_VOLUME=32", "SET_VOLUME=47", "SET_MUTE=1", "SET_MUTE=0",
                          "SET_VOLUME=48", "SET_VOLUME=31"}) {
        send(c);
    }
    const std::vector<tt::RelayWrite> writes = daemon_.board().relay_writes();
    int pre_steps = 0;
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
        if (writes[i].byte != 0x3f) continue;
        ++pre_steps;
        EXPECT_NE(writes[i + 1].byte, 0x3f) << "pre-step " << i << " followed by another";
        EXPECT_GE(writes[i + 1].ns - writes[i].ns, 500'000u) << "pre-step at line " << i + 1;
    }
    // Start-up's and one each for 32, 47, un-muting at 47, 48 and 31.
    EXPECT_EQ(pre_steps, 6);
    EXPECT_NE(writes.back().byte, 0x3f);
}

TEST_F(RelayBytes, FailedWriteIsReportedOnceAndTheNewStateKept) {
    daemon_.board().set_fault("fail-write", true);
    const std::string err_before = daemon_.err();
    // The reply tells only whether the value was accepted.
    EXPECT_EQ(hex(written_by({"SET_VOLUME=31"}, "SUCCESS")), "");
    EXPECT_EQ(hex(written_by({"SET_VOLUME=20"}, "SUCCESS")), "");
    send("GET_VOLUME", "20");
    ASSERT_TRUE(daemon_.wait_for_err("Error: Writing on I2C\n"));
    // A failed pre-step is not reported: one line per operation.
    EXPECT_EQ(
        tt::count_occurrences(daemon_.err().substr(err_before.size()), "Error: Writing on I2C\n"),
        2u);

    daemon_.board().set_fault("fail-write", false);
    EXPECT_EQ(hex(written_by({"SET_MUTE=1"}, "SUCCESS")), hex({0xab}));
    EXPECT_TRUE(daemon_.running());
}

}  // namespace
