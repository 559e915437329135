// LIRC at start-up: what ends the daemon with status 1, and -l, which
// leaves lircd and the lircrc argument alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>

#include "harness.h"
#include "lircd.h"

namespace {

const std::string kFixtures = TEST_FIXTURES_DIR "/lirc/";

struct FailureCase {
    const char* name;
    bool lircd_running;
    std::string lircrc;   // path; @DIR@ is the test's directory
    const char* message;  // on standard error, or null
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

const FailureCase kFailures[] = {
    {"LircdNotRunning", false, kFixtures + "volume.lircrc", "Failed to Initialize lirc\n"},
    {"LircrcRefused", true, kFixtures + "refused.lircrc", nullptr},
    {"LircrcMissing", true, "@DIR@/no-such-lircrc", nullptr},
};

class LircStartFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(LircStartFailure, ExitsWithStatusOne) {
    const FailureCase& c = GetParam();
    tt::LircSession s;
    if (c.lircd_running) {
        ASSERT_TRUE(s.lircd.start());
    }
    std::string lircrc = c.lircrc;
    if (lircrc.rfind("@DIR@", 0) == 0) lircrc.replace(0, 5, s.dir.path());

    s.daemon.start({"-c", s.lircd.conf_path(), lircrc});
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    if (c.message) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err.find("Failed to Initialize lirc"), std::string::npos) << r.err;
    }
    // No shut-down ran: the step is not stored. The socket file went with
    // the daemon that made it.
    EXPECT_FALSE(tt::file_exists(s.daemon.state_path()));
    EXPECT_FALSE(tt::file_exists(s.daemon.socket_path()));
}

INSTANTIATE_TEST_SUITE_P(Lirc, LircStartFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// With -l neither lirc_init nor lirc_readconfig runs: no lircd and a lircrc
// that does not exist would both end the daemon otherwise.
TEST(LircOff, NoLircdNoLircrcNeeded) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    daemon.start({"-l", dir.file("no-such-lircrc")});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=40"), "SUCCESS");

    daemon.signal(SIGTERM);
    const tt::ProcessResult r = daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Without LIRC.\n\n");
    EXPECT_EQ(r.err.find("lirc"), std::string::npos) << r.err;
    EXPECT_EQ(tt::read_file(daemon.state_path()), "28");
}

}  // namespace
