// The SIMULATE line a button sends for the key bound to it, and the command
// connection that carries it: made at start-up, made again after lircd has
// gone away or was never there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// LIRC's parser headers use FILE without including <stdio.h>.
#include <cstdio>

#include <lirc/ir_remote.h>

#include "harness.h"
#include "lirc/key_simulator.h"
#include "lircd_conf_fixture.h"
#include "scripted_lircd.h"

namespace {

using keys::remote;

class KeySimulatorTest : public testing::Test {
  protected:
    void load(const std::string& conf) {
        ASSERT_TRUE(simulator.load_remotes(keys::write_lircd_conf(dir, conf).c_str()));
    }

    std::unique_ptr<ScriptedLircd> start_lircd() {
        auto lircd = std::make_unique<ScriptedLircd>(socket_path);
        EXPECT_TRUE(lircd->listening());
        return lircd;
    }

    // Simulates the key of that name; what it reported.
    std::string press(const char* key = "KEY_PLAY") {
        const ir_ncode* code = simulator.find_key(key);
        EXPECT_NE(code, nullptr) << key;
        if (code == nullptr) return "";
        testing::internal::CaptureStderr();
        simulator.simulate(*code);
        return testing::internal::GetCapturedStderr();
    }

    tt::ScopedTempDir dir;
    const std::string socket_path = dir.file("lircd");
    KeySimulator simulator{socket_path.c_str()};
};

struct LineCase {
    const char* name;
    std::string conf;
    const char* key;  // as the lircrc names it
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kNarrow = remote("narrow", 8, 8, "0xA5", {{"KEY_VOLUMEUP", "0x12"}});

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

class SimulateLine : public KeySimulatorTest, public testing::WithParamInterface<LineCase> {};

TEST_P(SimulateLine, Sent) {
    const LineCase& c = GetParam();
    load(c.conf);
    auto lircd = start_lircd();
    ASSERT_TRUE(simulator.connect());
    EXPECT_EQ(press(c.key), "");
    EXPECT_EQ(lircd->lines(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(Keys, SimulateLine, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeySimulatorTest, KeysAreThoseOfTheFirstRemote) {
    load(remote("long", 16, 16, "0x7", {{"KEY_ONLY_LONG", "0x9"}}) + kNarrow);
    EXPECT_STREQ(simulator.remote_name(), "narrow");
    EXPECT_EQ(simulator.find_key("KEY_ONLY_LONG"), nullptr);
    EXPECT_NE(simulator.find_key("KEY_VOLUMEUP"), nullptr);
    EXPECT_EQ(simulator.find_key(nullptr), nullptr);
}

TEST_F(KeySimulatorTest, UnreadableConfigurationIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simulator.load_remotes(dir.file("missing.conf").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open lircd.config file\n");
    tt::write_file(dir.file("empty.conf"), "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simulator.load_remotes(dir.file("empty.conf").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read Remote configuration\n");
    EXPECT_STREQ(simulator.remote_name(), "(none)");
}

// Our descriptors that are sockets connected to path.
std::vector<int> sockets_connected_to(const std::string& path) {
    std::vector<int> found;
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_un peer{};
        socklen_t len = sizeof peer - 1;  // leaves the path its zero
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.sun_family == AF_UNIX && peer.sun_path == path) found.push_back(fd);
    }
    return found;
}

TEST_F(KeySimulatorTest, CommandConnectionIsCloseOnExec) {
    auto lircd = start_lircd();
    ASSERT_TRUE(simulator.connect());
    const std::vector<int> fds = sockets_connected_to(socket_path);
    ASSERT_EQ(fds.size(), 1u);
    const int flags = fcntl(fds[0], F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    simulator.close();
    EXPECT_TRUE(sockets_connected_to(socket_path).empty());
}

TEST_F(KeySimulatorTest, NoLircdAtStartThenLircdComes) {
    load(keys::demo_remote());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simulator.connect());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not connect to socket\nSocket connection failed with: " + socket_path +
                  ": No such file or directory\n");

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(press(),
                  "tessvold: could not send packet\ntessvold: No such file or directory\n");
    }

    auto lircd = start_lircd();
    EXPECT_EQ(press(), "");
    EXPECT_EQ(lircd->lines(),
              std::vector<std::string>{"SIMULATE 0000000000010005 00 KEY_PLAY demo\n"});
}

TEST_F(KeySimulatorTest, NoDescriptorForTheSocket) {
    load(keys::demo_remote());
    auto lircd = start_lircd();
    testing::internal::CaptureStderr();
    // The lowest free descriptor becomes the limit: socket() must fail.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool connected = simulator.connect();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(connected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open socket\nSocket connection failed with: " + socket_path +
                  ": Too many open files\n");
    EXPECT_EQ(press(), "");  // connects now
    EXPECT_EQ(lircd->lines().size(), 1u);
}

TEST_F(KeySimulatorTest, LircdRestartedConnectsAgain) {
    load(keys::demo_remote());
    auto lircd = start_lircd();
    ASSERT_TRUE(simulator.connect());
    EXPECT_EQ(press(), "");

    lircd.reset();  // closes the connection
    lircd = start_lircd();
    EXPECT_EQ(press(), "");
    EXPECT_EQ(lircd->lines().size(), 1u);
}

TEST_F(KeySimulatorTest, ConnectsAgainAfterHangUpDuringExchange) {
    load(keys::demo_remote());
    auto lircd = start_lircd();
    ASSERT_TRUE(simulator.connect());
    lircd->hang_up_next();
    EXPECT_EQ(press(), "");  // end of stream while awaiting a line: no report
    EXPECT_EQ(press(), "");
    EXPECT_EQ(lircd->lines().size(), 2u);
}

}  // namespace
