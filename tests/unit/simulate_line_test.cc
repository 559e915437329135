// The SIMULATE line a button sends for the key bound to it, and the command
// connection that carries it: made at start-up, made again after lircd has
// gone away or was never there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "buttons.h"
#include "harness.h"
#include "key_simulation.h"
#include "lircd_conf_fixture.h"
#include "scripted_lircd.h"

namespace {

using keys::lircrc_entry;
using keys::remote;

// Checks the line that a button press sends over the command socket, and how the connection
// recovers, against a scripted server in a temporary directory. The code under test keeps its
// state in globals (the remotes, the bound key names and codes, and the socket descriptor), so
// every test starts and ends with the connection closed and the bindings dropped. A test binds a
// key, starts the server, usually connects, then presses and compares the reported errors and the
// recorded lines.
class KeySimulationTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("LIRC_SOCKET_PATH", socket_path.c_str(), 1), 0);
        close_command_connection();
    }
    void TearDown() override {
        close_command_connection();
        // The bindings are dropped before the lircrc and the remotes they were made from are
        // freed. The global is then cleared so that the next test doesn't find a freed list.
        bind_buttons(nullptr);
        if (lircrc != nullptr) lirc_freeconfig(lircrc);
        if (config_remotes != nullptr) free_config(config_remotes);
        config_remotes = nullptr;
    }

    // BUTTON2 bound to `key` of the remotes in `conf`.
    void bind(const std::string& conf, const std::string& key) {
        // bind_buttons() is given only the lircrc, so the remotes must be in the global before it
        // is called.
        config_remotes = keys::read_remotes(dir, conf);
        ASSERT_NE(config_remotes, nullptr);
        lircrc = keys::read_lircrc(dir, lircrc_entry("BUTTON2", key));
        ASSERT_NE(lircrc, nullptr);
        bind_buttons(lircrc);
    }

    std::unique_ptr<ScriptedLircd> start_lircd() {
        auto lircd = std::make_unique<ScriptedLircd>(socket_path);
        EXPECT_TRUE(lircd->listening());
        return lircd;
    }

    // send_key for BUTTON2; what it reported.
    std::string press() {
        testing::internal::CaptureStderr();
        // Index 1 is BUTTON2, as the arrays count from 0.
        send_key(glb_string[1], 1);
        return testing::internal::GetCapturedStderr();
    }

    tt::ScopedTempDir dir;
    const std::string socket_path = dir.file("lircd");
    lirc_config* lircrc = nullptr;
};

struct LineCase {
    const char* name;
    std::string conf;
    std::string key;  // as the lircrc names it
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

// Has to stand before kLines, which copies it: objects of one source file are initialised from top
// to bottom.
const std::string kNarrow = remote("narrow", 8, 8, "0xA5", {{"KEY_VOLUMEUP", "0x12"}});

// The code sent is the pre-data shifted left by 16, joined with the key's code: 0xa5 and 0x12 give
// 0xa50012. For "wide" the top bit of 0x80000000000001 is bit 55 and would land on bit 71, so it
// drops out; the lowest bit becomes 0x10000, and with 0x12 the result is 0x10012.
const LineCase kLines[] = {
    {"pre_data_and_code", keys::demo_remote(), "KEY_VOLUMEUP",
     "SIMULATE 0000000000010002 00 KEY_VOLUMEUP demo\n"},
    {"without_pre_data", remote("plain", 16, 0, "", {{"KEY_MUTE", "0x4"}}), "KEY_MUTE",
     "SIMULATE 0000000000000004 00 KEY_MUTE plain\n"},
    // Shifted by 16 whatever the widths: eight zero bits in between.
    {"eight_bit_pre_data_and_codes", kNarrow, "KEY_VOLUMEUP",
     "SIMULATE 0000000000a50012 00 KEY_VOLUMEUP narrow\n"},
    {"pre_data_bits_beyond_bit_63_are_lost",
     remote("wide", 8, 56, "0x80000000000001", {{"KEY_VOLUMEUP", "0x12"}}), "KEY_VOLUMEUP",
     "SIMULATE 0000000000010012 00 KEY_VOLUMEUP wide\n"},
    {"key_named_in_other_letter_case", keys::demo_remote(), "key_VolumeUp",
     "SIMULATE 0000000000010002 00 KEY_VOLUMEUP demo\n"},
    // read_config puts the shorter total code length first.
    {"two_remotes_take_the_first",
     remote("long", 16, 16, "0x7", {{"KEY_VOLUMEUP", "0x2"}}) + kNarrow, "KEY_VOLUMEUP",
     "SIMULATE 0000000000a50012 00 KEY_VOLUMEUP narrow\n"},
};

class SimulateLine : public KeySimulationTest, public testing::WithParamInterface<LineCase> {};

TEST_P(SimulateLine, Sent) {
    const LineCase& c = GetParam();
    bind(c.conf, c.key);
    auto lircd = start_lircd();
    ASSERT_EQ(socket_communication_for_switch(), 0);
    EXPECT_EQ(press(), "");
    // Needs no wait: the server records a line before it answers, and send_key() reads the answer
    // before it returns.
    EXPECT_EQ(lircd->lines(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(Keys, SimulateLine, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeySimulationTest, KeyOfTheSecondRemoteIsNotBound) {
    // "long" has 32 bits in all and "narrow" 16, so "narrow" comes first and is the one searched.
    // The key's name is still kept, but no code is found for it.
    bind(remote("long", 16, 16, "0x7", {{"KEY_ONLY_LONG", "0x9"}}) + kNarrow, "KEY_ONLY_LONG");
    EXPECT_STREQ(glb_string[1], "KEY_ONLY_LONG");
    EXPECT_EQ(ptr[1], nullptr);
}

TEST_F(KeySimulationTest, CommandConnectionIsCloseOnExec) {
    auto lircd = start_lircd();
    ASSERT_EQ(socket_communication_for_switch(), 0);
    const int flags = fcntl(static_cast<int>(fd_soc), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(KeySimulationTest, NoLircdAtStartThenLircdComes) {
    bind(keys::demo_remote(), "KEY_PLAY");
    testing::internal::CaptureStderr();
    EXPECT_NE(socket_communication_for_switch(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not connect to socket\nSocket connection failed with: " + socket_path +
                  ": No such file or directory\n");

    // Pressed twice to show that each press tries to connect anew and reports its own failure.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(press(),
                  "tessvold: could not send packet\ntessvold: No such file or directory\n");
    }

    auto lircd = start_lircd();
    // The press itself makes the connection; nothing calls socket_communication_for_switch()
    // again.
    EXPECT_EQ(press(), "");
    EXPECT_EQ(lircd->lines(),
              std::vector<std::string>{"SIMULATE 0000000000010005 00 KEY_PLAY demo\n"});
}

TEST_F(KeySimulationTest, NoDescriptorForTheSocket) {
    bind(keys::demo_remote(), "KEY_PLAY");
    auto lircd = start_lircd();
    // Started before the limit is lowered, because capturing needs a descriptor of its own.
    testing::internal::CaptureStderr();
    // The lowest free descriptor becomes the limit: socket() must fail.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is one above the highest descriptor allowed. If dup() gave 9, a limit of 9 permits
    // 0 to 8, which are all taken, while those already open go on working.
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int result = socket_communication_for_switch();
    // Restored before the result is checked, so that reading the captured text and reporting a
    // failure can open files again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_NE(result, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open socket\nSocket connection failed with: " + socket_path +
                  ": Too many open files\n");
    EXPECT_EQ(press(), "");  // connects now
    EXPECT_EQ(lircd->lines().size(), 1u);
}

TEST_F(KeySimulationTest, LircdRestartedConnectsAgain) {
    bind(keys::demo_remote(), "KEY_PLAY");
    auto lircd = start_lircd();
    ASSERT_EQ(socket_communication_for_switch(), 0);
    EXPECT_EQ(press(), "");

    // The old server must be gone before the new one starts: its destructor unlinks the path, and
    // would otherwise remove the new server's socket.
    lircd.reset();  // closes the connection
    lircd = start_lircd();
    EXPECT_EQ(press(), "");
    // The new server has a list of its own, so this counts only the second press.
    EXPECT_EQ(lircd->lines().size(), 1u);
}

TEST_F(KeySimulationTest, ConnectsAgainAfterHangUpDuringExchange) {
    bind(keys::demo_remote(), "KEY_PLAY");
    auto lircd = start_lircd();
    ASSERT_EQ(socket_communication_for_switch(), 0);
    lircd->hang_up_next();
    EXPECT_EQ(press(), "");  // end of stream while awaiting a line: no report
    EXPECT_EQ(press(), "");
    // One line for each press: the line whose answer was cut off is not sent a second time, which
    // would make three.
    EXPECT_EQ(lircd->lines().size(), 2u);
}

}  // namespace
