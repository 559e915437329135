// Buttons on the interrupt thread, control clients and remote keys all
// changing the attenuator at once: once everything is quiet, the last byte
// on the relays is the state that GET_VOLUME and GET_MUTE report.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "lircd.h"

namespace {

std::string entry(const std::string& button, const std::string& config) {
    return "begin\n  prog = tessvold\n  button = " + button + "\n  config = " + config + "\nend\n";
}

// Buttons 1 and 3 act locally, 4 through lircd; 2 simulates KEY_1, whose
// command marks that every press before it has been handled.
const std::string kLircrc =
    tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc") + entry("BUTTON1", "hardware_control") +
    entry("BUTTON3", "hardware_control") + entry("BUTTON4", "KEY_VOLUMEUP") +
    entry("BUTTON2", "KEY_1") + entry("KEY_1", "echo >> @DIR@/marks");

size_t lines_in(const std::string& path) {
    return tt::count_occurrences(tt::read_file(path), "\n");
}

TEST(ButtonsConcurrently, RelaysEndAtTheReportedState) {
    tt::LircSession s;
    s.write_lircrc(kLircrc);
    tt::write_file(s.daemon.state_path(), "1f");
    ASSERT_TRUE(s.start()) << s.daemon.err();

    std::mt19937 random(20261218);
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint8_t> ports;
        std::vector<std::string> requests;
        std::string keys;
        for (int i = 0; i < 60; ++i)
            ports.push_back(std::vector<uint8_t>{0xfe, 0xfd, 0xf7}[random() % 3]);
        for (int i = 0; i < 60; ++i) {
            switch (random() % 4) {
                case 0:
                    requests.push_back("SET_VOLUME=" + std::to_string(random() % 64));
                    break;
                case 1:
                    requests.push_back("SET_MUTE=" + std::to_string(random() % 2));
                    break;
                case 2:
                    requests.push_back("GET_VOLUME");
                    break;
                default:
                    requests.push_back("GET_MUTE");
                    break;
            }
        }
        for (int i = 0; i < 40; ++i) {
            keys += tt::simulate_line(std::vector<std::string>{"KEY_VOLUMEUP", "KEY_VOLUMEDOWN",
                                                               "KEY_MUTE"}[random() % 3]);
        }

        std::thread buttons([&] {
            for (const uint8_t port : ports) s.daemon.board().press(port);
        });
        std::thread clients([&] {
            tt::ControlClient client(s.daemon.socket_path());
            for (const std::string& r : requests) EXPECT_NE(client.request(r), "<no reply>");
        });
        std::thread remote([&] {
            // In bursts, so the keys interleave with the rest.
            for (size_t at = 0; at < keys.size();) {
                size_t end = at;
                for (int n = 0; n < 8 && end < keys.size(); ++n) end = keys.find('\n', end) + 1;
                EXPECT_TRUE(s.lircd.simulate_raw(keys.substr(at, end - at)));
                at = end;
            }
        });
        buttons.join();
        clients.join();
        remote.join();

        // The mark comes after every press, and through lircd after every key.
        // Presses of BUTTON4 may still fill the few places that wait for
        // lircd, and a mark pressed then is dropped: press it again.
        const size_t marks = lines_in(s.dir.file("marks"));
        bool marked = false;
        for (int tries = 0; tries < 10 && !marked; ++tries) {
            s.daemon.board().press(0xfb);
            marked = tt::wait_until([&] { return lines_in(s.dir.file("marks")) > marks; },
                                    std::chrono::seconds(5));
        }
        ASSERT_TRUE(marked) << s.daemon.err();
        ASSERT_TRUE(s.sync());

        const int vol = std::stoi(tt::request(s.daemon.socket_path(), "GET_VOLUME"));
        const int mute = std::stoi(tt::request(s.daemon.socket_path(), "GET_MUTE"));
        const std::vector<uint8_t> bytes = s.daemon.board().relay_bytes();
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), mute ? 0xbf - vol : 0xff - vol)
            << "step " << vol << " mute " << mute;
    }

    s.daemon.signal(SIGTERM);
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    // Nothing the daemon reports but presses dropped while others waited
    // for lircd; a sanitizer may add its own summary.
    std::string reports = r.err;
    const std::string dropped = " presses already wait for lircd\n";
    for (size_t at; (at = reports.find(dropped)) != std::string::npos;) {
        const size_t begin = reports.rfind('\n', at);
        const size_t from = begin == std::string::npos ? 0 : begin + 1;
        reports.erase(from, at + dropped.size() - from);
    }
    EXPECT_EQ(reports.find("tessvold: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

}  // namespace
