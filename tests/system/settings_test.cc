// The daemon's TESSVOLD_ settings on the simulated board: bad values stop
// it before it touches anything, the start never comes back louder than
// asked, and the volume limit holds for every input.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "lircd.h"

namespace {

constexpr uint8_t kSoundOn = 0x40;  // the relay byte's mute line

struct BadSetting {
    const char* variable;
    const char* value;
};

void PrintTo(const BadSetting& b, std::ostream* os) {
    *os << b.variable << "=" << b.value;
}

const BadSetting kBadSettings[] = {
    {"TESSVOLD_MAX_STEP", "64"},
    {"TESSVOLD_MAX_STEP", "-1"},
    {"TESSVOLD_MAX_STEP", "max"},
    {"TESSVOLD_MAX_STEP", "40x"},
    {"TESSVOLD_MAX_STEP", " 40"},
    {"TESSVOLD_MAX_STEP", "99999999999"},
    {"TESSVOLD_START_MAX", "64"},
    {"TESSVOLD_START_MAX", "low"},
    {"TESSVOLD_START_MUTED", "2"},
    {"TESSVOLD_START_MUTED", "yes"},
    {"TESSVOLD_SOCKET_GROUP", "no-such-group-here"},
};

class BadSettingTest : public testing::TestWithParam<BadSetting> {};

TEST_P(BadSettingTest, StopsBeforeBoardSocketAndStateFile) {
    const BadSetting& b = GetParam();
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    tt::write_file(d.state_path(), "32");
    tt::write_file(d.socket_path(), "left by someone");  // a socket file would be replaced
    d.env.push_back({b.variable, b.value});
    d.start();
    const tt::ProcessResult r = d.wait_exit();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(b.variable), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(b.value), std::string::npos) << r.err;
    EXPECT_FALSE(tt::file_exists(d.board().dir() + "/relay.log"));
    EXPECT_EQ(tt::read_file(d.socket_path()), "left by someone");
    EXPECT_EQ(tt::read_file(d.state_path()), "32");
}

INSTANTIATE_TEST_SUITE_P(Settings, BadSettingTest, testing::ValuesIn(kBadSettings),
                         [](const auto& info) {
                             return tt::case_name(info.index, info.param.variable);
                         });

struct StartCase {
    const char* name;
    const char* stored;  // state file text
    tt::Env env;
    std::vector<uint8_t> relay;  // what start-up writes
    const char* status;          // GET_STATUS then
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

const StartCase kStartCases[] = {
    {"StoredStep", "32", {}, {0xcd}, "50 0"},
    {"EmptyMeansDefault",
     "32",
     {{"TESSVOLD_START_MAX", ""}, {"TESSVOLD_START_MUTED", ""}},
     {0xcd},
     "50 0"},
    {"StartMaxHoldsALoudStep", "32", {{"TESSVOLD_START_MAX", "20"}}, {0xeb}, "20 0"},
    {"StartMaxLeavesAQuietStep", "a", {{"TESSVOLD_START_MAX", "20"}}, {0xf5}, "10 0"},
    {"LimitHoldsTheStoredStep", "32", {{"TESSVOLD_MAX_STEP", "40"}}, {0xd7}, "40 0"},
    {"LimitBelowStartMax",
     "32",
     {{"TESSVOLD_MAX_STEP", "40"}, {"TESSVOLD_START_MAX", "45"}},
     {0xd7},
     "40 0"},
    // Muted at a pre-step step: no pre-step, no sound-on byte at all.
    {"StartMuted", "1f", {{"TESSVOLD_START_MUTED", "1"}}, {0xa0}, "31 1"},
    {"StartMutedAtStartMax",
     "3f",
     {{"TESSVOLD_START_MUTED", "1"}, {"TESSVOLD_START_MAX", "47"}},
     {0x90},
     "47 1"},
    {"StartMutedZeroIsSoundOn", "1f", {{"TESSVOLD_START_MUTED", "0"}}, {0x3f, 0xe0}, "31 0"},
};

class StartTest : public testing::TestWithParam<StartCase> {};

TEST_P(StartTest, FirstBytesAndState) {
    const StartCase& c = GetParam();
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    tt::write_file(d.state_path(), c.stored);
    d.env.insert(d.env.end(), c.env.begin(), c.env.end());
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_EQ(d.board().relay_bytes(), c.relay);
    EXPECT_EQ(tt::request(d.socket_path(), "GET_STATUS"), c.status);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit().exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, StartTest, testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The start's cap is no limit: the step goes above it afterwards, and the
// file keeps the step the user chose until it changes.
TEST(StartMax, NoLimitAfterwards) {
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    tt::write_file(d.state_path(), "32");
    d.env.push_back({"TESSVOLD_START_MAX", "20"});
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_EQ(tt::request(d.socket_path(), "GET_MAX_STEP"), "63");
    EXPECT_EQ(tt::request(d.socket_path(), "SET_VOLUME=63"), "SUCCESS");
    EXPECT_EQ(tt::request(d.socket_path(), "VOLUME_DOWN"), "62");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit().exit_status, 0);
    EXPECT_EQ(tt::read_file(d.state_path()), "3e");
}

// Every way a step can rise stops at the limit: the control socket, the
// button, the remote's key.
TEST(Limit, ControlSocketAndButton) {
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    tt::write_file(d.state_path(), "27");  // 39
    d.env.push_back({"TESSVOLD_MAX_STEP", "40"});
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.err();
    const std::string& sock = d.socket_path();
    EXPECT_EQ(tt::request(sock, "GET_MAX_STEP"), "40");
    EXPECT_EQ(tt::request(sock, "VOLUME_UP"), "40");
    EXPECT_EQ(tt::request(sock, "VOLUME_UP"), "40");
    EXPECT_EQ(tt::request(sock, "SET_VOLUME=41"), "FAILURE");
    EXPECT_EQ(tt::request(sock, "SET_STEP=63"), "FAILURE");
    EXPECT_EQ(tt::request(sock, "SET_MUTE=1"), "SUCCESS");
    EXPECT_EQ(tt::request(sock, "SET_VOLUME=41"), "FAILURE");
    EXPECT_EQ(tt::request(sock, "GET_STATUS"), "40 1");
    EXPECT_EQ(tt::request(sock, "SET_MUTE=0"), "SUCCESS");

    // Up at the limit writes nothing; the down after it shows it was handled.
    const size_t mark = d.board().relay_bytes().size();
    d.board().press(0xfe);
    d.board().press(0xfd);
    ASSERT_TRUE(d.board().wait_for_relay_writes(mark + 1)) << d.err();
    const std::vector<uint8_t> bytes = d.board().relay_bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(mark), bytes.end()),
              (std::vector<uint8_t>{0xd8}));
    EXPECT_EQ(tt::request(sock, "GET_STATUS"), "39 0");
}

TEST(Limit, RemoteKey) {
    tt::LircSession s;
    s.write_lircrc(tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc"));
    tt::write_file(s.daemon.state_path(), "27");  // 39
    s.daemon.env.push_back({"TESSVOLD_MAX_STEP", "40"});
    ASSERT_TRUE(s.start()) << s.daemon.err();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    ASSERT_TRUE(s.sync()) << s.daemon.err();
    EXPECT_EQ(s.relay_since_start(), (std::vector<uint8_t>{0xd7}));
    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "40");
}

// The step alone, over the socket: while muted the relays only ever get
// muted bytes, pre-step steps and the ends included.
TEST(SetStep, NoSoundOnByteWhileMuted) {
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.err();
    const std::string& sock = d.socket_path();
    ASSERT_EQ(tt::request(sock, "SET_MUTE=1"), "SUCCESS");
    const size_t mark = d.board().relay_bytes().size();
    const std::vector<int> steps = {31, 32, 47, 48, 63, 0, 30};
    for (const int step : steps) {
        EXPECT_EQ(tt::request(sock, "SET_STEP=" + std::to_string(step)), "SUCCESS");
    }
    const std::vector<uint8_t> bytes = d.board().relay_bytes();
    ASSERT_EQ(bytes.size(), mark + steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(bytes[mark + i], 0xbf - steps[i]) << "step " << steps[i];
        EXPECT_EQ(bytes[mark + i] & kSoundOn, 0) << "step " << steps[i];
    }
    EXPECT_EQ(tt::request(sock, "GET_STATUS"), "30 1");
}

}  // namespace
