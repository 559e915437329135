// Buttons that simulate remote keys through a real lircd: the key reaches
// every lircd client, the daemon's own LIRC input included; the command
// connection survives lircd being away at start-up and being restarted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

const std::string kLocalKeys = tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc");

std::string entry(const std::string& button, const std::string& config) {
    return "begin\n  prog = tessvold\n  button = " + button + "\n  config = " + config + "\nend\n";
}

// Button 4 stands for the remote's volume-up key, which the daemon's own
// lircrc binds to its local action.
const std::string kButton4IsVolumeUp = kLocalKeys + entry("BUTTON4", "KEY_VOLUMEUP");

constexpr uint8_t kPre = 0x3f;
constexpr uint8_t kStep32 = 0xdf;
constexpr uint8_t kStep33 = 0xde;

std::string volume(const tt::Daemon& d) {
    return tt::request(d.socket_path(), "GET_VOLUME");
}

// irw on lircd's socket, writing what it receives to a file.
class Irw {
  public:
    Irw(const std::string& socket, std::string out)
        : out_(std::move(out)), pid_(tt::spawn_background({"irw", socket}, out_)) {}
    ~Irw() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Irw(const Irw&) = delete;
    Irw& operator=(const Irw&) = delete;

    // irw connects in its own time: probe with a key nobody binds until it
    // shows one.
    bool listening(const tt::Lircd& lircd) const {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (!lircd.press("KEY_PLAY")) return false;
            if (tt::wait_until([&] { return text().find("KEY_PLAY") != std::string::npos; },
                               500ms)) {
                return true;
            }
        }
        return false;
    }
    std::string text() const { return tt::read_file(out_); }
    bool saw(const std::string& line) const {
        return tt::wait_until([&] { return tt::read_file(out_).find(line) != std::string::npos; });
    }

  private:
    std::string out_;
    pid_t pid_ = -1;
};

TEST(ButtonsThroughLircd, Button4RaisesTheVolumeOnceAndIrwSeesTheKey) {
    tt::LircSession s;
    s.write_lircrc(kButton4IsVolumeUp);
    tt::write_file(s.daemon.state_path(), "1f");  // no report about a missing one
    ASSERT_TRUE(s.start()) << s.daemon.err();

    Irw irw(s.lircd.socket_path(), s.dir.file("irw.out"));
    ASSERT_TRUE(irw.listening(s.lircd));

    s.daemon.board().press(0xfe);
    EXPECT_TRUE(irw.saw("0000000000010002 00 KEY_VOLUMEUP demo\n"));
    ASSERT_TRUE(tt::wait_until([&] { return volume(s.daemon) == "32"; })) << s.daemon.err();
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.relay_since_start(), (std::vector<uint8_t>{kPre, kStep32}));
    EXPECT_EQ(volume(s.daemon), "32");

    s.daemon.signal(SIGTERM);
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    // Nothing the daemon reports; a sanitizer may add its own summary.
    EXPECT_EQ(r.err.find("tessvold: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

TEST(ButtonsThroughLircd, ButtonWithoutKeyIsReportedAndSendsNothing) {
    tt::LircSession s;
    s.write_lircrc(kLocalKeys + entry("BUTTON2", "hardware_control"));
    ASSERT_TRUE(s.start()) << s.daemon.err();
    Irw irw(s.lircd.socket_path(), s.dir.file("irw.out"));
    ASSERT_TRUE(irw.listening(s.lircd));

    s.daemon.board().press(0xfb);
    ASSERT_TRUE(s.daemon.wait_for_err(
        "tessvold: BUTTON2 has no key to simulate: \"hardware_control\" is no key of remote "
        "demo\n"))
        << s.daemon.err();
    // Whatever lircd had been sent would have reached irw before this.
    ASSERT_TRUE(s.lircd.press("KEY_1"));
    ASSERT_TRUE(irw.saw("KEY_1"));
    const std::string seen = irw.text();
    EXPECT_EQ(tt::count_occurrences(seen, "\n"),
              tt::count_occurrences(seen, " KEY_PLAY demo\n") + 1)
        << seen;
}

// The lircd.conf is a FIFO: the daemon waits for it after lirc_init has
// connected, so lircd can be stopped right before the command connection.
TEST(ButtonsThroughLircd, LircdAwayAtStartThenBack) {
    tt::LircSession s;
    s.write_lircrc(kButton4IsVolumeUp);
    const std::string fifo = s.dir.file("keys.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(s.lircd.start());
    s.daemon.start({"-c", fifo, s.lircrc_path()});

    int writer = -1;
    ASSERT_TRUE(tt::wait_until([&] {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    s.lircd.stop();
    const std::string conf = tt::read_file(s.lircd.conf_path());
    ASSERT_EQ(write(writer, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
    close(writer);

    ASSERT_TRUE(s.daemon.wait_ready()) << s.daemon.err();
    EXPECT_NE(s.daemon.err().find("Could not connect to socket\nSocket connection failed with: " +
                                  s.lircd.socket_path() + ": No such file or directory\n"),
              std::string::npos)
        << s.daemon.err();

    const std::string unsent =
        "tessvold: could not send packet\ntessvold: No such file or directory\n";
    for (size_t presses = 1; presses <= 2; ++presses) {
        s.daemon.board().press(0xfe);
        ASSERT_TRUE(tt::wait_until([&] {
            return tt::count_occurrences(s.daemon.err(), unsent) == presses;
        })) << s.daemon.err();
    }
    EXPECT_EQ(volume(s.daemon), "31");

    // lircd comes: the next press gets through without a restart.
    ASSERT_TRUE(s.lircd.start());
    ASSERT_TRUE(s.daemon.wait_for_err("connected to lircd again")) << s.daemon.err();
    s.daemon.board().press(0xfe);
    EXPECT_TRUE(tt::wait_until([&] { return volume(s.daemon) == "32"; })) << s.daemon.err();
    EXPECT_EQ(tt::count_occurrences(s.daemon.err(), unsent), 2u);
}

TEST(ButtonsThroughLircd, LircdRestartedSimulationWorksAgain) {
    tt::LircSession s;
    s.write_lircrc(kButton4IsVolumeUp);
    ASSERT_TRUE(s.start()) << s.daemon.err();
    s.daemon.board().press(0xfe);
    ASSERT_TRUE(tt::wait_until([&] { return volume(s.daemon) == "32"; })) << s.daemon.err();

    s.lircd.stop();
    ASSERT_TRUE(s.lircd.start());
    ASSERT_TRUE(s.daemon.wait_for_err("connected to lircd again")) << s.daemon.err();
    s.daemon.board().press(0xfe);
    ASSERT_TRUE(tt::wait_until([&] { return volume(s.daemon) == "33"; })) << s.daemon.err();
    ASSERT_TRUE(s.sync());
    EXPECT_EQ(s.relay_since_start(), (std::vector<uint8_t>{kPre, kStep32, kStep33}));
    EXPECT_EQ(s.daemon.err().find("could not send packet"), std::string::npos) << s.daemon.err();
}

struct ConfCase {
    const char* name;
    const char* conf;  // null: no file
    const char* message;
};

void PrintTo(const ConfCase& c, std::ostream* os) {
    *os << c.name;
}

const ConfCase kBadConfs[] = {
    {"Missing", nullptr, "Failed to open lircd.config file\n"},
    {"NoRemote", "# nothing here\n", "Failed to read Remote configuration\n"},
    {"SyntaxError", "begin remote\n  name broken\n  bits sixteen\n",
     "Failed to read Remote configuration\n"},
};

class BadLircdConf : public testing::TestWithParam<ConfCase> {};

TEST_P(BadLircdConf, EndsTheDaemonWithStatusOne) {
    const ConfCase& c = GetParam();
    tt::LircSession s;
    s.write_lircrc(kButton4IsVolumeUp);
    tt::write_file(s.daemon.state_path(), "1f");
    ASSERT_TRUE(s.lircd.start());
    const std::string conf = s.dir.file("keys.conf");
    if (c.conf != nullptr) tt::write_file(conf, c.conf);
    s.daemon.start({"-c", conf, s.lircrc_path()});
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.message);
}

INSTANTIATE_TEST_SUITE_P(Keys, BadLircdConf, testing::ValuesIn(kBadConfs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
