// The step survives a power cut: it is stored once it has stayed unchanged
// for 2 seconds after a change, by whichever input changed it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

// Counts the state file's replacements (each save renames a new file over
// it) while the test runs.
class StateFileWatch {
  public:
    explicit StateFileWatch(const std::string& dir) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~StateFileWatch() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Replacements of `name` seen so far.
    int replacements(const std::string& name) {
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = read(fd_, events, sizeof events);
            if (n <= 0) break;
            for (char* p = events; p < events + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && name == event->name) {
                    ++count_;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

  private:
    int fd_ = -1;
    int count_ = 0;
};

class Autosave : public testing::Test {
  protected:
    void SetUp() override { tt::write_file(daemon.state_path(), "a"); }

    void start() {
        daemon.start({"-l"});
        ASSERT_TRUE(daemon.wait_ready());
    }

    // Killing with SIGKILL is the power cut: no shut-down save.
    int step_after_power_cut() {
        daemon.signal(SIGKILL);
        daemon.wait_exit();
        tt::Daemon again(dir);
        again.start({"-l"});
        EXPECT_TRUE(again.wait_ready());
        const std::string reply = tt::request(again.socket_path(), "GET_VOLUME");
        again.signal(SIGTERM);
        again.wait_exit();
        return std::stoi(reply);
    }

    tt::ScopedTempDir dir;
    tt::Daemon daemon{dir};
};

struct Input {
    const char* name;
    std::function<void(tt::Daemon&)> change;
    int expected_step;  // from the stored 0x0a
};

void PrintTo(const Input& input, std::ostream* os) {
    *os << input.name;
}

class AutosaveByInput : public Autosave, public testing::WithParamInterface<Input> {};

TEST_P(AutosaveByInput, ChangedStepSurvivesAPowerCut) {
    start();
    GetParam().change(daemon);
    // Stored after 2 quiet seconds; wait well past them.
    ASSERT_TRUE(tt::wait_until([&] { return tt::read_file(daemon.state_path()) != "a"; }, 10s));
    EXPECT_EQ(step_after_power_cut(), GetParam().expected_step);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AutosaveByInput,
    testing::Values(Input{"ControlSocket",
                          [](tt::Daemon& d) {
                              EXPECT_EQ(tt::request(d.socket_path(), "SET_VOLUME=40"), "SUCCESS");
                          },
                          40},
                    Input{"ButtonUp", [](tt::Daemon& d) { d.board().press(0xfe); }, 11},
                    Input{"ButtonDown", [](tt::Daemon& d) { d.board().press(0xfd); }, 9}),
    [](const testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

TEST(AutosaveByRemote, ChangedStepSurvivesAPowerCut) {
    tt::LircSession s;
    tt::write_file(s.daemon.state_path(), "a");
    s.write_lircrc(tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    ASSERT_TRUE(tt::wait_until([&] { return tt::read_file(s.daemon.state_path()) == "b"; }, 10s));
    s.daemon.signal(SIGKILL);
    s.daemon.wait_exit();

    tt::Daemon again(s.dir);
    again.start({"-l"});
    ASSERT_TRUE(again.wait_ready());
    EXPECT_EQ(tt::request(again.socket_path(), "GET_VOLUME"), "11");
}

TEST_F(Autosave, BurstOfChangesIsStoredOnce) {
    StateFileWatch watch(dir.path());
    ASSERT_TRUE(watch.ok());
    start();
    tt::ControlClient client(daemon.socket_path());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(client.request("SET_VOLUME=" + std::to_string(i % 64)), "SUCCESS");
    }
    ASSERT_TRUE(tt::wait_until([&] { return watch.replacements("davuv.conf") >= 1; }, 10s));
    EXPECT_EQ(tt::read_file(daemon.state_path()), "23");  // 99 % 64 = 35
    // The sentinel: a save of the burst's that came late would come before
    // this change's.
    ASSERT_EQ(client.request("SET_VOLUME=24"), "SUCCESS");
    ASSERT_TRUE(tt::wait_until([&] { return tt::read_file(daemon.state_path()) == "18"; }, 10s));
    EXPECT_EQ(watch.replacements("davuv.conf"), 2);
}

TEST_F(Autosave, NoWriteWithoutAChangeOfStep) {
    StateFileWatch watch(dir.path());
    ASSERT_TRUE(watch.ok());
    start();
    // Mute is not stored, and setting the stored step again changes nothing.
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_MUTE=1"), "SUCCESS");
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=10"), "SUCCESS");
    // A change undone before the quiet time is over leaves nothing to store.
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=11"), "SUCCESS");
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=10"), "SUCCESS");
    // Past the quiet time of the undone change, a new step is the sentinel:
    // any save the changes above made would come before its save.
    sleep(3);
    EXPECT_EQ(tt::read_file(daemon.state_path()), "a");
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=12"), "SUCCESS");
    ASSERT_TRUE(tt::wait_until([&] { return tt::read_file(daemon.state_path()) == "c"; }, 10s));
    EXPECT_EQ(watch.replacements("davuv.conf"), 1);
}

TEST_F(Autosave, ShutDownStillStores) {
    start();
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=5"), "SUCCESS");
    daemon.signal(SIGTERM);
    const tt::ProcessResult result = daemon.wait_exit();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(tt::read_file(daemon.state_path()), "5");
}

}  // namespace
