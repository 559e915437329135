// Faults from outside: clients that misbehave, lircd dying, a kill in the
// middle of a state save, a state directory that cannot be written, relay
// and button reads failing. The daemon keeps serving, loses no state and
// leaks nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

std::string get(const tt::Daemon& d, const std::string& command) {
    return tt::request(d.socket_path(), command);
}

// Files in dir whose name starts with prefix.
std::vector<std::string> files_starting(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                found.push_back(e->d_name);
        }
        closedir(d);
    }
    return found;
}

// A daemon without LIRC, ready, its descriptors counted once it is idle.
class ControlFaults : public testing::Test {
  protected:
    void SetUp() override {
        daemon.start({"-l"});
        ASSERT_TRUE(daemon.wait_ready());
        ASSERT_EQ(get(daemon, "GET_VOLUME"), "31");
        idle_descriptors = settled_descriptors();
        ASSERT_GT(idle_descriptors, 0);
    }

    // The daemon's descriptors apart from one client of ours. Connected
    // after the others have closed, that client is accepted in a cycle that
    // also reads their end of stream; once it has its reply, they are gone.
    int settled_descriptors() {
        tt::ControlClient probe(daemon.socket_path());
        if (probe.request("GET_MUTE") == "<no reply>") return -1;
        return daemon.open_descriptors() - 1;
    }

    // Every client the daemon took has been let go again.
    void expect_descriptors_back() {
        int now = -1;
        EXPECT_TRUE(tt::wait_until([&] {
            return (now = settled_descriptors()) == idle_descriptors;
        })) << now
            << " open, " << idle_descriptors << " when idle";
    }

    // All 30 slots free: 30 clients at once each get a reply.
    void expect_all_slots_serve() {
        std::vector<std::unique_ptr<tt::ControlClient>> clients;
        for (int i = 0; i < 30; ++i) {
            clients.push_back(std::make_unique<tt::ControlClient>(daemon.socket_path()));
            ASSERT_TRUE(clients.back()->connected());
        }
        for (auto& c : clients) EXPECT_EQ(c->request("GET_MUTE"), "0");
    }

    tt::ScopedTempDir dir;
    tt::Daemon daemon{dir};
    int idle_descriptors = 0;
};

TEST_F(ControlFaults, TenThousandClientsThatConnectAndCloseAtOnce) {
    // Four threads, each opening waves of 100 connections and closing them
    // all: far more than the 30 slots and the backlog of 5 at any moment.
    constexpr int kThreads = 4, kWaves = 25, kWave = 100;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int w = 0; w < kWaves; ++w) {
                std::vector<std::unique_ptr<tt::ControlClient>> wave;
                for (int i = 0; i < kWave; ++i) {
                    wave.push_back(std::make_unique<tt::ControlClient>(daemon.socket_path()));
                    if (!wave.back()->connected()) ++refused;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, 0);

    ASSERT_TRUE(daemon.running());
    // Right after the burst all 30 slots may still hold clients whose end of
    // stream is not read yet, and a new client then gets none; it is served
    // once they are let go.
    EXPECT_TRUE(tt::wait_until([&] { return get(daemon, "SET_VOLUME=12") == "SUCCESS"; }));
    EXPECT_EQ(get(daemon, "GET_VOLUME"), "12");
    expect_descriptors_back();
    expect_all_slots_serve();
}

TEST_F(ControlFaults, RequestWrittenInPartThenClosed) {
    // There is no framing: what one read gets is the request, so each part
    // is answered on its own (to a peer that has gone) and changes nothing.
    const char* parts[] = {"SET_VOL", "SET_VOLUME=", "SET_VOLUME", "SET_MUTE=", "G", "="};
    for (const char* part : parts) {
        SCOPED_TRACE(part);
        tt::ControlClient client(daemon.socket_path());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(part));
        client.close();
        EXPECT_EQ(get(daemon, "GET_VOLUME"), "31");
        EXPECT_EQ(get(daemon, "GET_MUTE"), "0");
    }

    // A client that stops half way and stays connected holds nobody up.
    tt::ControlClient stalled(daemon.socket_path());
    ASSERT_TRUE(stalled.send("SET_VOLUME="));
    EXPECT_EQ(get(daemon, "SET_VOLUME=40"), "SUCCESS");
    EXPECT_EQ(stalled.receive(), "FAILURE");
    EXPECT_EQ(get(daemon, "GET_VOLUME"), "40");
    stalled.close();

    ASSERT_TRUE(daemon.running());
    expect_descriptors_back();
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// No descriptor left for a new client (a dozen idle ones hold them): the
// failure is reported once, the daemon sleeps instead of spinning, serves
// the clients it has, and takes the new one when a descriptor is freed or,
// after a pause, once the limit allows it.
TEST_F(ControlFaults, OutOfDescriptorsAcceptWaitsAndOthersAreServed) {
    rlimit before{};
    ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit limit{16, before.rlim_max};
    ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const std::string failure = "accept: Too many open files\n";

    // Clients take the free descriptors until one is left waiting.
    std::vector<std::unique_ptr<tt::ControlClient>> served;
    std::vector<std::unique_ptr<tt::ControlClient>> waiting;
    while (waiting.empty() && served.size() < 20) {
        auto client = std::make_unique<tt::ControlClient>(daemon.socket_path());
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send("GET_VOLUME"));
        std::optional<std::string> reply;
        ASSERT_TRUE(tt::wait_until([&] {
            return (reply = client->receive(0ms)) ||
                   daemon.err().find(failure) != std::string::npos;
        }));
        if (reply) {
            EXPECT_EQ(*reply, "31");
            served.push_back(std::move(client));
        } else {
            waiting.push_back(std::move(client));
        }
    }
    ASSERT_EQ(waiting.size(), 1u) << daemon.err();
    waiting.push_back(std::make_unique<tt::ControlClient>(daemon.socket_path()));
    ASSERT_TRUE(waiting.back()->send("GET_VOLUME"));

    const double cpu_before = daemon.cpu_seconds();
    std::this_thread::sleep_for(2500ms);
    EXPECT_LT(daemon.cpu_seconds() - cpu_before, 0.5);
    EXPECT_EQ(occurrences(daemon.err(), "accept:"), 1u) << daemon.err().substr(0, 500);
    for (auto& c : served) EXPECT_EQ(c->request("GET_MUTE"), "0");

    // A client leaves: the first one waiting gets in.
    served.back()->close();
    EXPECT_EQ(waiting[0]->receive().value_or("<no reply>"), "31");
    // Nobody leaves, but the limit is raised: taken after the pause.
    ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(waiting[1]->receive().value_or("<no reply>"), "31");
    EXPECT_TRUE(daemon.running());
}

TEST_F(ControlFaults, RelayWritesFailingAtRunTime) {
    tt::SimBoard& board = daemon.board();
    const size_t before = board.relay_bytes().size();
    board.set_fault("fail-write", true);
    // The reply tells whether the value was taken; the failed write is
    // reported on standard error.
    EXPECT_EQ(get(daemon, "SET_VOLUME=20"), "SUCCESS");
    EXPECT_EQ(get(daemon, "SET_MUTE=1"), "SUCCESS");
    EXPECT_TRUE(daemon.wait_for_err("Error: Writing on I2C\n"));
    EXPECT_EQ(board.relay_bytes().size(), before);
    EXPECT_EQ(get(daemon, "GET_VOLUME"), "20");
    EXPECT_EQ(get(daemon, "GET_MUTE"), "1");

    // Once the fault clears, the next write shows the whole state held.
    board.set_fault("fail-write", false);
    EXPECT_EQ(get(daemon, "SET_MUTE=1"), "SUCCESS");
    ASSERT_TRUE(board.wait_for_relay_writes(before + 1));
    EXPECT_EQ(board.relay_bytes().back(), 0xbf - 20);  // step 20, muted
    EXPECT_TRUE(daemon.running());
}

TEST_F(ControlFaults, ButtonReadsFailingAtRunTime) {
    tt::SimBoard& board = daemon.board();
    board.set_fault("fail-read", true);
    board.press(0xfe);  // volume up
    board.press(0xf7);  // mute
    EXPECT_TRUE(tt::wait_until([&] {
        const std::string err = daemon.err();
        size_t n = 0;
        for (size_t at = err.find("Error: Reading from I2C\n"); at != std::string::npos;
             at = err.find("Error: Reading from I2C\n", at + 1)) {
            ++n;
        }
        return n == 4;  // twice for each press
    })) << daemon.err();
    EXPECT_EQ(get(daemon, "GET_VOLUME"), "31");
    EXPECT_EQ(get(daemon, "GET_MUTE"), "0");

    board.set_fault("fail-read", false);
    board.press(0xfe);
    EXPECT_TRUE(tt::wait_until([&] { return get(daemon, "GET_VOLUME") == "32"; }));
    EXPECT_TRUE(daemon.running());
}

// A SIGKILL at any moment of shut-down, its state save included, leaves the
// state file holding the old step or the new one, whole.
TEST(StateSave, SigkillDuringTheSaveLeavesAValidStep) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    tt::write_file(daemon.state_path(), "a");
    const std::regex valid("[0-9a-f]{1,2}");
    int stored = 10;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        daemon.start({"-l"});
        ASSERT_TRUE(daemon.wait_ready());
        const int step = (stored + 17) % 64;
        ASSERT_EQ(get(daemon, "SET_VOLUME=" + std::to_string(step)), "SUCCESS");
        daemon.signal(SIGTERM);
        // Spread the kill over the few milliseconds that shut-down takes.
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 12)));
        daemon.signal(SIGKILL);
        daemon.wait_exit();

        const std::string text = tt::read_file(daemon.state_path());
        ASSERT_TRUE(std::regex_match(text, valid)) << "state file holds \"" << text << "\"";
        const int now = std::stoi(text, nullptr, 16);
        ASSERT_TRUE(now == stored || now == step) << now << ", was " << stored << ", set " << step;
        stored = now;
    }
    // Saves cut short leave at most one temporary file, not one per kill.
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("davuv.conf.", 0) == 0) ++leftovers;
    }
    EXPECT_LE(leftovers, 1);
}

// A small tmpfs of the test's own, in a mount namespace of its own, so the
// mount ends with the test process.
class StateDirectory : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (unshare(CLONE_NEWNS) != 0) {
            GTEST_SKIP() << "needs root (CAP_SYS_ADMIN) to mount a small tmpfs: "
                         << std::strerror(errno);
        }
        // Else the tmpfs would show in the machine's own namespace. Where
        // "/" is no mount point (a chroot) this cannot be done.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "cannot keep a mount to this test: making / private failed: "
                         << std::strerror(errno)
                         << (errno == EINVAL ? " (/ is no mount point)" : "");
        }
        ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
        ASSERT_EQ(mount("tmpfs", state_dir.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
            << std::strerror(errno);
        mounted = true;
        tt::write_file(state_path, "14");  // step 20
    }
    void TearDown() override {
        if (mounted) umount2(state_dir.c_str(), MNT_DETACH);
    }

    tt::ScopedTempDir dir;
    std::string state_dir = dir.file("state");
    std::string state_path = state_dir + "/davuv.conf";
    bool mounted = false;
};

TEST_P(StateDirectory, CannotSaveKeepsTheOldFile) {
    const std::string kind = GetParam();
    if (kind == "full") {
        const int fd = open((state_dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        // The last partial page too.
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
    } else {
        ASSERT_EQ(mount("tmpfs", state_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }

    tt::Daemon daemon(dir);
    daemon.env.push_back({"TESSVOLD_STATE_FILE", state_path});
    daemon.start({"-l"});
    ASSERT_TRUE(daemon.wait_ready());
    EXPECT_EQ(get(daemon, "GET_VOLUME"), "20");
    EXPECT_EQ(get(daemon, "SET_VOLUME=40"), "SUCCESS");
    daemon.signal(SIGTERM);
    const tt::ProcessResult r = daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Cannot save Volume\n"), std::string::npos) << r.err;
    EXPECT_EQ(tt::read_file(state_path), "14");
    // No half-written temporary file left beside it.
    EXPECT_EQ(files_starting(state_dir, "davuv.conf."), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, StateDirectory, testing::Values("full", "read-only"),
                         [](const auto& info) {
                             return std::string(info.param) == "full" ? "Full" : "ReadOnly";
                         });

const char kLircrc[] =
    "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n"
    "begin\n prog = tessvold\n button = BUTTON4\n config = KEY_VOLUMEUP\nend\n"
    // Stays running until told, then records the descriptors it was given.
    "begin\n prog = tessvold\n button = KEY_PLAY\n"
    " config = echo > @DIR@/started; while [ ! -e @DIR@/go ]; do sleep 0.05; done;"
    " ls -l /proc/$$/fd > @DIR@/fds; echo > @DIR@/done\n"
    "end\n";

// Waits until the volume differs from `from`; presses again every second
// while it does not (a key sent before the daemon is back is lost).
bool volume_moves(tt::LircSession& s, int from, const std::function<void()>& press) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        press();
        if (tt::wait_until([&] { return get(s.daemon, "GET_VOLUME") != std::to_string(from); },
                           1s)) {
            return true;
        }
    }
    return false;
}

TEST(LircdFaults, KilledAndRestartedSeveralTimes) {
    tt::LircSession s;
    s.write_lircrc(kLircrc);
    ASSERT_TRUE(s.start());
    int volume = 31;
    ASSERT_TRUE(volume_moves(s, volume, [&] { s.lircd.press("KEY_VOLUMEUP"); }));
    volume = std::stoi(get(s.daemon, "GET_VOLUME"));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        s.lircd.kill();
        // Serving goes on, and the wait for lircd is a sleep, not a spin.
        EXPECT_EQ(get(s.daemon, "GET_VOLUME"), std::to_string(volume));
        const double cpu_before = s.daemon.cpu_seconds();
        std::this_thread::sleep_for(2500ms);
        EXPECT_LT(s.daemon.cpu_seconds() - cpu_before, 0.5);
        EXPECT_EQ(get(s.daemon, "GET_MUTE"), "0");
        ASSERT_TRUE(s.daemon.running());

        ASSERT_TRUE(s.lircd.start());
        ASSERT_TRUE(volume_moves(s, volume, [&] { s.lircd.press("KEY_VOLUMEUP"); }))
            << "no key taken after lircd came back";
        volume = std::stoi(get(s.daemon, "GET_VOLUME"));
        // BUTTON4 has lircd simulate KEY_VOLUMEUP, which comes back as a key.
        ASSERT_TRUE(volume_moves(s, volume, [&] { s.daemon.board().press(0xfe); }))
            << "no button simulated after lircd came back";
        volume = std::stoi(get(s.daemon, "GET_VOLUME"));
    }
    s.daemon.signal(SIGTERM);
    EXPECT_EQ(s.daemon.wait_exit().exit_status, 0);
}

TEST(LircdFaults, SigtermWhileAShellCommandRuns) {
    tt::LircSession s;
    s.write_lircrc(kLircrc);
    ASSERT_TRUE(s.start());
    ASSERT_EQ(get(s.daemon, "SET_VOLUME=5"), "SUCCESS");
    ASSERT_TRUE(s.lircd.press("KEY_PLAY"));
    ASSERT_TRUE(tt::wait_until([&] { return tt::file_exists(s.dir.file("started")); }));
    s.daemon.signal(SIGTERM);

    // The daemon stops at once and stores the step; the command goes on.
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(tt::read_file(s.daemon.state_path()), "5");
    EXPECT_FALSE(tt::file_exists(s.daemon.socket_path()));
    EXPECT_FALSE(tt::file_exists(s.dir.file("done")));
    tt::write_file(s.dir.file("go"), "");
    ASSERT_TRUE(tt::wait_until([&] { return tt::file_exists(s.dir.file("done")); }));
    // The shell got none of the daemon's sockets, board files or FIFO
    // (the shell keeps copies of its own standard streams).
    const std::string fds = tt::read_file(s.dir.file("fds"));
    ASSERT_NE(fds, "");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(s.daemon.board().dir()), std::string::npos) << fds;
}

}  // namespace
