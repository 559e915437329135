// lircd going away while the daemon runs: the daemon stays idle and
// serviceable, and picks up remote keys again once lircd is back.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "harness.h"
#include "lircd.h"

namespace {

struct AwayCase {
    const char* name;
    void (tt::Lircd::*go_away)();
};

void PrintTo(const AwayCase& c, std::ostream* os) {
    *os << c.name;
}

// stop: lircd ends and its socket file is gone; kill: it dies and leaves the
// file behind, so a connect is refused rather than finding nothing.
const AwayCase kAway[] = {{"Stopped", &tt::Lircd::stop}, {"Killed", &tt::Lircd::kill}};

class LircdAway : public testing::TestWithParam<AwayCase> {};

TEST_P(LircdAway, IdleWhileAwayThenKeysAgain) {
    tt::LircSession s;
    s.write_lircrc(tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc"));
    ASSERT_TRUE(s.start()) << s.daemon.err();
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    ASSERT_TRUE(tt::wait_until([&] { return s.relay_since_start().size() == 2; }));
    const int descriptors_connected = s.daemon.open_descriptors();

    (s.lircd.*GetParam().go_away)();
    ASSERT_TRUE(s.daemon.wait_for_err("lost the connection to lircd")) << s.daemon.err();

    // Long enough for two tries at reconnecting. A daemon that kept the dead
    // descriptor in its wait would spin through all of it.
    const double cpu_before = s.daemon.cpu_seconds();
    const int descriptors_away = s.daemon.open_descriptors();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_LT(s.daemon.cpu_seconds() - cpu_before, 0.5);
    EXPECT_EQ(s.daemon.open_descriptors(), descriptors_away);
    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "32");
    EXPECT_EQ(tt::count_occurrences(s.daemon.err(), "lost the connection to lircd"), 1u);

    ASSERT_TRUE(s.lircd.start());
    ASSERT_TRUE(s.daemon.wait_for_err("connected to lircd again")) << s.daemon.err();
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    const std::vector<uint8_t> steps = {0x3f, 0xdf, 0xde};
    EXPECT_TRUE(tt::wait_until([&] { return s.relay_since_start() == steps; }));
    EXPECT_EQ(s.daemon.open_descriptors(), descriptors_connected);
    EXPECT_TRUE(s.daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Lirc, LircdAway, testing::ValuesIn(kAway),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
