// A button's SIMULATE exchange against a stand-in for lircd that never ends
// its reply: the exchange gives up 3 seconds after the press however often
// lines come, other buttons act again, and a stop is not held up.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "fake_lircd.h"
#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

std::string entry(const std::string& button, const std::string& config) {
    return "begin\n  prog = tessvold\n  button = " + button + "\n  config = " + config + "\nend\n";
}

// Sends `first`, then `line` every half second, until destroyed.
class Trickle {
  public:
    Trickle(tt::FakeLircd& lircd, size_t connection, std::string first, std::string line)
        : thread_([&lircd, connection, first = std::move(first), line = std::move(line), this] {
              lircd.send(connection, first);
              while (!stop_) {
                  lircd.send(connection, line);
                  std::this_thread::sleep_for(500ms);
              }
          }) {}
    ~Trickle() {
        stop_ = true;
        thread_.join();
    }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct EndlessReply {
    const char* name;
    std::string first;
    std::string line;
};

void PrintTo(const EndlessReply& c, std::ostream* os) {
    *os << c.name;
}

const std::string kEcho = tt::simulate_line("KEY_VOLUMEUP");

const EndlessReply kReplies[] = {
    // Broadcast key events, skipped while BEGIN is awaited.
    {"KeyEventsBeforeBegin", "", "0000000000010005 00 KEY_PLAY demo\n"},
    {"DataCountAtItsLargest", "BEGIN\n" + kEcho + "SUCCESS\nDATA\n4294967295\n", "data\n"},
};

class SimulateDeadline : public testing::TestWithParam<EndlessReply> {};

TEST_P(SimulateDeadline, GivesUpOtherButtonsActStopIsPrompt) {
    const EndlessReply& c = GetParam();
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    tt::FakeLircd lircd(dir.file("lircd"));
    ASSERT_TRUE(lircd.listening());
    tt::write_file(dir.file("lircd.conf"), tt::sample_lircd_conf());
    // Button 1 acts locally (mute), button 4 simulates the volume-up key.
    tt::write_file(dir.file("lircrc"), tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc") +
                                           entry("BUTTON1", "hardware_control") +
                                           entry("BUTTON4", "KEY_VOLUMEUP"));
    daemon.start({"-c", dir.file("lircd.conf"), dir.file("lircrc")});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();

    daemon.board().press(0xfe);
    const int command = lircd.wait_for_line("SIMULATE");
    ASSERT_GE(command, 0) << daemon.err();
    Trickle trickle(lircd, static_cast<size_t>(command), c.first, c.line);

    // The lines never stop coming; the press behind the first one acts.
    daemon.board().press(0xf7);
    EXPECT_TRUE(
        tt::wait_until([&] { return tt::request(daemon.socket_path(), "GET_MUTE") == "1"; }, 10s))
        << daemon.err();
    EXPECT_TRUE(daemon.wait_for_err("tessvold: timeout\n")) << daemon.err();

    // A stop in the middle of the next such exchange, more presses queued
    // behind it: the shut-down waits for that one exchange at most.
    daemon.board().press(0xfe);
    ASSERT_GE(lircd.wait_for_line("SIMULATE", 2), 0) << daemon.err();
    for (int i = 0; i < 4; ++i) daemon.board().press(0xfe);
    daemon.signal(SIGTERM);
    const tt::ProcessResult r = daemon.wait_exit(8s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Buttons, SimulateDeadline, testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
