// The SIMULATE line a button sends for the key bound to it, the command
// connection that carries it (one a press, never kept), the presses that
// wait for it, and the bounded reading of lircd.conf.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "lirc/key_simulator.h"
#include "lircd_conf_fixture.h"
#include "scripted_lircd.h"

namespace {

using namespace std::chrono_literals;
using keys::remote;

// Short, so that the cases that wait it out take little time.
constexpr int kLimitMs = 300;

// The members are built in the order they stand: the directory, the socket path inside it, then
// the simulator that is given that path. Each test so has a lircd address of its own, and nothing
// listens there until start_lircd is called. A test loads a configuration first, because press has
// to look its key up.
class KeySimulatorTest : public testing::Test {
  protected:
    void load(const std::string& conf) {
        ASSERT_TRUE(
            simulator.load_remotes(keys::write_lircd_conf(dir, conf).c_str(), keys::no_stop()));
    }

    // Returns an owner, so that a test can end this lircd with reset() and start another on the
    // same path. The check is an EXPECT because ASSERT cannot stand in a function that returns a
    // value.
    std::unique_ptr<ScriptedLircd> start_lircd() {
        auto lircd = std::make_unique<ScriptedLircd>(socket_path);
        EXPECT_TRUE(lircd->listening());
        return lircd;
    }

    // Simulates the key of that name; what it reported.
    std::string press(const char* key = "KEY_PLAY") {
        const SimulatedKey* code = simulator.find_key(key);
        EXPECT_NE(code, nullptr) << key;
        if (code == nullptr) return "";
        // googletest captures stderr once at a time, so no caller may have a capture open when it
        // calls press.
        testing::internal::CaptureStderr();
        simulator.simulate(*code);
        return testing::internal::GetCapturedStderr();
    }

    tt::ScopedTempDir dir;
    const std::string socket_path = dir.file("lircd");
    KeySimulator simulator{socket_path.c_str(), kLimitMs};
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

// Has to stay above kLines, which is built from it: globals of one file are initialised in the
// order they are defined.
const std::string kNarrow = remote("narrow", 8, 8, "0xA5", {{"KEY_VOLUMEUP", "0x12"}});

// The code sent is pre_data shifted left by 16 and joined with the key's own code: 0x1 and 0x2
// give 0x10002. In "wide", bits 55 and 0 of pre_data are set; the shift takes bit 55 to 71,
// outside the 64-bit value, and bit 0 to 16, so 0x10000 and 0x12 leave 0x10012.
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
    // Comparing the whole list also shows that connect() sent no line of its own.
    EXPECT_EQ(lircd->lines(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(Keys, SimulateLine, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// "narrow" stands second in the text, but its 8 + 8 = 16 bits sort it before "long" with 16 + 16 =
// 32. Only the keys of that first remote can be found.
TEST_F(KeySimulatorTest, KeysAreThoseOfTheFirstRemote) {
    load(remote("long", 16, 16, "0x7", {{"KEY_ONLY_LONG", "0x9"}}) + kNarrow);
    EXPECT_STREQ(simulator.remote_name(), "narrow");
    EXPECT_EQ(simulator.find_key("KEY_ONLY_LONG"), nullptr);
    EXPECT_NE(simulator.find_key("KEY_VOLUMEUP"), nullptr);
    EXPECT_EQ(simulator.find_key(nullptr), nullptr);
}

// A file that cannot be opened and one that opens but holds no remote are reported differently.
// After both failures remote_name() still gives printable text, not null.
TEST_F(KeySimulatorTest, UnreadableConfigurationIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simulator.load_remotes(dir.file("missing.conf").c_str(), keys::no_stop()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open lircd.config file\n");
    tt::write_file(dir.file("empty.conf"), "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simulator.load_remotes(dir.file("empty.conf").c_str(), keys::no_stop()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read Remote configuration\n");
    EXPECT_STREQ(simulator.remote_name(), "(none)");
}

// Our descriptors that are sockets connected to path.
std::vector<int> sockets_connected_to(const std::string& path) {
    std::vector<int> found;
    // Numbers that are not open, or are no sockets, make getpeername fail and are passed over. A
    // socket that lircd accepted does not count, since its peer is the client and not path.
    // Descriptors from 1024 up are not looked at.
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_un peer{};
        socklen_t len = sizeof peer - 1;  // leaves the path its zero
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.sun_family == AF_UNIX && peer.sun_path == path) found.push_back(fd);
    }
    return found;
}

// lircd sends every key to every client: a connection that nobody reads
// fills, and lircd then stalls for everyone before it drops it.
TEST_F(KeySimulatorTest, NoConnectionIsKept) {
    load(keys::demo_remote());
    auto lircd = start_lircd();
    ASSERT_TRUE(simulator.connect());
    EXPECT_TRUE(sockets_connected_to(socket_path).empty());
    EXPECT_EQ(press(), "");
    EXPECT_TRUE(sockets_connected_to(socket_path).empty());
    EXPECT_EQ(lircd->lines().size(), 1u);
}

// A failed connect() does not put the simulator out of use, because a press connects for itself.
// Presses that fail are dropped, not saved up: lircd gets one line in the end, from the third
// press.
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
    // The capture opens descriptors of its own, so it has to begin before the lowest free one is
    // looked for and the limit is lowered.
    testing::internal::CaptureStderr();
    // The lowest free descriptor becomes the limit: socket() must fail.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is one above the highest number allowed: with 7 as the lowest free descriptor, 0
    // to 6 are taken and 7 is refused. Only the soft limit changes, so it can be raised again
    // without privileges.
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool connected = simulator.connect();
    // Restored before the result is checked, since reading the captured text and the later press
    // both need a new descriptor.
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

    // Has to come before the second start: with the assignment alone, the new lircd would be set
    // up while the old one still held the path.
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
    // The line of the unanswered press is counted too; a third line would mean that it had been
    // sent again.
    EXPECT_EQ(lircd->lines().size(), 2u);
}

// Presses on the simulator's own thread: kWaiting may wait behind the one
// lircd is answering, the rest are refused; a stop ends the exchange in
// progress without waiting for lircd.
TEST_F(KeySimulatorTest, PressesWaitInABoundedQueue) {
    // A limit the stop below would wait out, were it to wait for lircd.
    KeySimulator simulator{socket_path.c_str(), 120000};
    // Not load(), which would fill the fixture's simulator, hidden here by the local one.
    ASSERT_TRUE(simulator.load_remotes(keys::write_lircd_conf(dir, keys::demo_remote()).c_str(),
                                       keys::no_stop()));
    auto lircd = start_lircd();
    ASSERT_TRUE(simulator.start());
    lircd->hold();
    const SimulatedKey& key = *simulator.find_key("KEY_PLAY");
    ASSERT_TRUE(simulator.queue(key));
    // Once lircd has this line, the press has left the queue. Without the wait it might still fill
    // one of the kWaiting places, and the last queue() of the loop would be refused.
    ASSERT_TRUE(lircd->wait_for_lines(1));
    for (int i = 0; i < KeySimulator::kWaiting; ++i) EXPECT_TRUE(simulator.queue(key)) << i;
    EXPECT_FALSE(simulator.queue(key));
    lircd->release();
    EXPECT_TRUE(lircd->wait_for_lines(1 + KeySimulator::kWaiting));

    // Room again once they are through.
    lircd->hold();
    EXPECT_TRUE(simulator.queue(key));
    // The count runs on from before: the first press, the kWaiting behind it and this one. The
    // refused press is not among them.
    ASSERT_TRUE(lircd->wait_for_lines(2 + KeySimulator::kWaiting));
    const auto begun = std::chrono::steady_clock::now();
    simulator.stop();
    // Half of the 120 s limit: a slow machine still passes, a stop that waited for lircd would
    // not.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    EXPECT_FALSE(simulator.queue(key));
    lircd->release();
}

struct EndlessConf {
    const char* name;
    std::string text;  // @DIR@ is the test's directory
};

void PrintTo(const EndlessConf& c, std::ostream* os) {
    *os << c.name;
}

// /dev/zero opens at once but has neither an end nor a newline, while opening a FIFO to read
// blocks until somebody opens it to write. One case hangs in reading, the other in opening.
const EndlessConf kEndless[] = {
    {"include_of_dev_zero", "include \"/dev/zero\"\n"},
    {"include_of_a_fifo_nobody_writes", "include \"@DIR@/fifo\"\n"},
};

class EndlessConfRead : public KeySimulatorTest, public testing::WithParamInterface<EndlessConf> {
  protected:
    // Call it once a test, as a second mkfifo on the same path fails. The FIFO is made in both
    // cases, whether the text names it or not.
    std::string write_conf() {
        std::string text = GetParam().text;
        const size_t at = text.find("@DIR@");
        if (at != std::string::npos) text.replace(at, 5, dir.path());
        EXPECT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
        return keys::write_lircd_conf(dir, text);
    }
};

TEST_P(EndlessConfRead, EndsAtTheTimeLimit) {
    const std::string path = write_conf();
    testing::internal::CaptureStderr();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(simulator.load_remotes(path.c_str(), keys::no_stop(), {kLimitMs}));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tessvold: " + path +
                                                          " not read within 300 ms\n" +
                                                          "Failed to read Remote configuration\n");
    EXPECT_LT(took, 5s);
}

std::atomic<bool> stop_now{false};

// As in the daemon: the stop signal is blocked but inside the wait, where
// it ends the wait; the flag its handler sets says it was a stop.
TEST_P(EndlessConfRead, EndsQuietlyAtAStop) {
    const std::string path = write_conf();
    struct sigaction on_stop {};
    on_stop.sa_handler = [](int) { stop_now = true; };
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGUSR1, &on_stop, &saved), 0);
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocked before the stopper starts, so that a signal sent ahead of the wait stays pending and
    // ends the wait once it begins, instead of being spent early.
    pthread_sigmask(SIG_BLOCK, &usr1, &before);
    StartupWait wait{before, [] { return stop_now.load(); }};
    // The mask found at the start may itself block SIGUSR1, and then the signal could not end the
    // wait.
    sigdelset(&wait.mask, SIGUSR1);

    const pthread_t self = pthread_self();
    std::thread stopper([self] {
        std::this_thread::sleep_for(100ms);
        pthread_kill(self, SIGUSR1);
    });
    testing::internal::CaptureStderr();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(simulator.load_remotes(path.c_str(), wait, {60000}));
    const auto took = std::chrono::steady_clock::now() - begun;
    stopper.join();
    EXPECT_TRUE(stop_now);
    // Both cases share this flag; left true, it would tell the next one to stop before its signal
    // came.
    stop_now = false;
    // The mask goes back before the handler does: a SIGUSR1 still pending then meets our handler
    // and not the default action, which ends the process.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_LT(took, 30s);
}

INSTANTIATE_TEST_SUITE_P(Conf, EndlessConfRead, testing::ValuesIn(kEndless),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeySimulatorTest, MoreKeysThanTheOutputLimitAreRefused) {
    // The names alone exceed the 1000 bytes allowed below: 10 of 5 bytes, 90 of 6 and 100 of 7
    // make 1290.
    std::vector<std::pair<std::string, std::string>> codes;
    for (int i = 0; i < 200; ++i) codes.emplace_back("KEY_" + std::to_string(i), std::to_string(i));
    const std::string path = keys::write_lircd_conf(dir, remote("many", 16, 0, "", codes));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(simulator.load_remotes(path.c_str(), keys::no_stop(), {kLimitMs, 1000}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tessvold: " + path +
                                                          " has more keys than 1000 bytes hold\n" +
                                                          "Failed to read Remote configuration\n");
    // The same file loads under the default limits, so the refusal has not spoilt the simulator.
    // Finding the last key shows that the list was not cut short.
    EXPECT_TRUE(simulator.load_remotes(path.c_str(), keys::no_stop()));
    EXPECT_NE(simulator.find_key("KEY_199"), nullptr);
}

}  // namespace
