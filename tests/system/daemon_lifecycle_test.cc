// Start-up and shut-down of the daemon: the state file in and out, stop
// signals at any moment, failing board steps, detaching, socket paths.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/unix_address.h"
#include "harness.h"
#include "lircd.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// Makes a file or directory unwritable, also for root (immutable flag),
// and undoes it at the end so the directory can be removed.
class WriteProtect {
  public:
    explicit WriteProtect(std::string path) : path_(std::move(path)) {
        if (geteuid() == 0) {
            set_immutable(true);
        } else {
            struct stat st;
            if (stat(path_.c_str(), &st) == 0 &&
                chmod(path_.c_str(), S_ISDIR(st.st_mode) ? 0555 : 0444) == 0) {
                mode_ = st.st_mode & 07777;
                active_ = true;
            }
        }
    }
    ~WriteProtect() {
        if (!active_) return;
        if (mode_) {
            chmod(path_.c_str(), *mode_);
        } else {
            set_immutable(false);
        }
    }
    WriteProtect(const WriteProtect&) = delete;
    WriteProtect& operator=(const WriteProtect&) = delete;
    bool active() const { return active_; }

  private:
    void set_immutable(bool on) {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) active_ = on;
        }
        close(fd);
    }

    std::string path_;
    std::optional<mode_t> mode_;
    bool active_ = false;
};

// SIGINT, SIGTERM and SIGHUP are blocked or caught by the main thread: from
// here on a stop signal cannot end the daemon by its default action.
bool stop_signals_handled(pid_t pid) {
    const unsigned long long stop =
        (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
    std::istringstream in(tt::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if ((mask & stop) == stop) return true;
        }
    }
    return false;
}

TEST(DaemonStartUp, StepComesFromTheStateFile) {
    struct Case {
        std::optional<std::string> stored;  // nullopt: no state file
        std::string step;
        Bytes bytes;
        bool cannot_retrieve;
    };
    const Case cases[] = {
        {"1f", "31", {0x3f, 0xe0}, false}, {"40", "31", {0x3f, 0xe0}, false},
        {"", "0", {0xff}, false},          {std::nullopt, "31", {0x3f, 0xe0}, true},
        {"-5", "31", {0x3f, 0xe0}, false}, {"5", "5", {0xfa}, false},
        {"3f", "63", {0xc0}, false},       {"0x2A", "42", {0xd5}, false},
        {" 2a\n", "42", {0xd5}, false},    {"zz", "0", {0xff}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("state file " + (c.stored ? "\"" + *c.stored + "\"" : "missing"));
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        if (c.stored) tt::write_file(daemon.state_path(), *c.stored);
        daemon.start();
        ASSERT_TRUE(daemon.wait_ready());
        EXPECT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), c.step);
        EXPECT_EQ(tt::request(daemon.socket_path(), "GET_MUTE"), "0");
        EXPECT_EQ(daemon.board().relay_bytes(), c.bytes);
        EXPECT_EQ(daemon.err().find("Cannot retrive Volume\n") != std::string::npos,
                  c.cannot_retrieve)
            << daemon.err();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit().exit_status, 0);
    }
}

TEST(DaemonShutDown, StopSignalRemovesTheSocketAndStoresTheStep) {
    struct Case {
        int sig;
        std::vector<std::string> commands;
        std::string stored;
    };
    const Case cases[] = {
        {SIGTERM, {"SET_VOLUME=5"}, "5"},
        {SIGINT, {"SET_VOLUME=40"}, "28"},
        {SIGTERM, {}, "a"},
        {SIGINT, {"SET_VOLUME=0"}, "0"},
        {SIGTERM, {"SET_VOLUME=63"}, "3f"},
        // The mute flag is not stored.
        {SIGINT, {"SET_VOLUME=47", "SET_MUTE=1"}, "2f"},
        // A closed terminal stops it in order too.
        {SIGHUP, {"SET_VOLUME=12"}, "c"},
        // The user signals have no other meaning: a stop, in order.
        {SIGUSR1, {"SET_VOLUME=13"}, "d"},
        {SIGUSR2, {"SET_VOLUME=14"}, "e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + ", expecting \"" + c.stored + "\"");
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        tt::write_file(daemon.state_path(), "a");
        daemon.start();
        ASSERT_TRUE(daemon.wait_ready());
        for (const std::string& command : c.commands) {
            ASSERT_EQ(tt::request(daemon.socket_path(), command), "SUCCESS");
        }
        const std::set<std::string> files_before = entries(dir.path());
        daemon.signal(c.sig);
        const tt::ProcessResult r = daemon.wait_exit();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(tt::read_file(daemon.state_path()), c.stored);
        EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
        // No temporary file left beside the state file.
        std::set<std::string> files_after = entries(dir.path());
        files_after.insert("tess");
        EXPECT_EQ(files_after, files_before);
        EXPECT_EQ(r.err, "");
    }
}

bool signal_pending(pid_t pid, int sig) {
    std::istringstream in(tt::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ShdPnd:", 0) == 0) {
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (sig - 1)) & 1;
        }
    }
    return false;
}

// Signals that are no stop request change nothing: a stray SIGALRM or
// SIGCHLD, and a hang-up for a daemon started to ignore it (nohup).
TEST(DaemonSignals, OtherSignalsLeaveItServing) {
    struct Case {
        const char* name;
        std::vector<std::string> launcher;
        int sig;
    };
    const Case cases[] = {
        {"alarm", {}, SIGALRM},
        {"child", {}, SIGCHLD},
        {"hang-up under nohup", {"nohup"}, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        daemon.launcher = c.launcher;
        tt::write_file(daemon.state_path(), "a");
        daemon.start();
        ASSERT_TRUE(daemon.wait_ready());
        ASSERT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=9"), "SUCCESS");
        daemon.signal(c.sig);
        // Taken (or dropped as ignored) before the next request: a wait that
        // finds a client ready returns before a pending signal is handled.
        ASSERT_TRUE(tt::wait_until(
            [&] { return !signal_pending(daemon.pid(), c.sig) || !daemon.running(); }));
        EXPECT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), "9");
        EXPECT_TRUE(daemon.running());
        daemon.signal(SIGTERM);
        const tt::ProcessResult r = daemon.wait_exit();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(tt::read_file(daemon.state_path()), "9");
        EXPECT_EQ(r.err, "");
    }
}

TEST(DaemonShutDown, UnwritableStateFileGivesCannotSaveVolumeAndStatusZero) {
    for (const bool protect_directory : {false, true}) {
        SCOPED_TRACE(protect_directory ? "directory write-protected" : "file write-protected");
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        const std::string state_dir = dir.file("etc");
        ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
        const std::string state = state_dir + "/davuv.conf";
        daemon.env.emplace_back("TESSVOLD_STATE_FILE", state);
        if (!protect_directory) tt::write_file(state, "1f");

        WriteProtect protect(protect_directory ? state_dir : state);
        if (!protect.active()) {
            GTEST_SKIP() << "cannot write-protect " << state_dir
                         << (geteuid() == 0 ? ": the file system refuses the immutable flag, and "
                                              "root writes through plain permissions"
                                            : "");
        }
        daemon.start();
        ASSERT_TRUE(daemon.wait_ready());
        ASSERT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=5"), "SUCCESS");
        daemon.signal(SIGTERM);
        const tt::ProcessResult r = daemon.wait_exit();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.err.find("Cannot save Volume\n"), std::string::npos) << r.err;
        EXPECT_EQ(tt::read_file(state), protect_directory ? "" : "1f");
        EXPECT_EQ(entries(state_dir).size(), protect_directory ? 0u : 1u);
        EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
    }
}

// The state file was never read, so the step in memory (31) is not the
// user's: neither shut-down nor the saver may store it.
TEST(DaemonStartUp, FailedBoardSetUpKeepsRunningWithoutSocketAndLeavesTheStateFile) {
    const std::optional<std::string> cases[] = {"05", std::nullopt};
    for (const std::optional<std::string>& stored : cases) {
        SCOPED_TRACE(stored ? "state file \"" + *stored + "\"" : "no state file");
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        daemon.board().set_fault("fail-setup", true);
        if (stored) tt::write_file(daemon.state_path(), *stored);
        daemon.start();
        ASSERT_TRUE(
            daemon.wait_for_err("Failed to Initialize the Hardware Relays volume control\n"));
        ASSERT_TRUE(daemon.board().wait_for_isr());
        EXPECT_EQ(daemon.err(),
                  "Error: Unable to setup wiringPi\n"
                  "Failed to Initialize the Hardware Relays volume control\n");
        EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
        EXPECT_FALSE(tt::file_exists(daemon.board().dir() + "/relay.log"));
        EXPECT_TRUE(daemon.running());

        daemon.signal(SIGTERM);
        const tt::ProcessResult r = daemon.wait_exit();
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err.find("Cannot save Volume"), std::string::npos) << r.err;
        if (stored) {
            EXPECT_EQ(tt::read_file(daemon.state_path()), *stored);
        } else {
            EXPECT_FALSE(tt::file_exists(daemon.state_path()));
        }
    }
}

// A remote key still steps the volume in memory; the saver leaves the
// stored step alone all the same.
TEST(DaemonStartUp, FailedBoardSetUpNeverStoresAChangedStep) {
    tt::LircSession s;
    s.daemon.board().set_fault("fail-setup", true);
    tt::write_file(s.daemon.state_path(), "05");
    s.write_lircrc(tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc"));
    ASSERT_TRUE(s.lircd.start());
    s.daemon.start({"-c", s.lircd.conf_path(), s.lircrc_path()});
    ASSERT_TRUE(s.daemon.board().wait_for_isr());
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    ASSERT_TRUE(s.sync());
    EXPECT_TRUE(s.daemon.wait_for_err("Error: Writing on I2C\n"));
    // Well past the saver's quiet time.
    sleep(3);
    EXPECT_EQ(tt::read_file(s.daemon.state_path()), "05");
    s.daemon.signal(SIGTERM);
    EXPECT_EQ(s.daemon.wait_exit().exit_status, 0);
    EXPECT_EQ(tt::read_file(s.daemon.state_path()), "05");
}

TEST(DaemonStartUp, FailedInterruptExitsOneAndRemovesItsSocket) {
    tt::ScopedTempDir dir;
    {
        tt::Daemon daemon(dir);
        daemon.board().set_fault("fail-isr", true);
        tt::write_file(daemon.state_path(), "5");
        daemon.start();
        const tt::ProcessResult r = daemon.wait_exit();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Error: Unable to initialize ISR\n");
        EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
        EXPECT_EQ(tt::read_file(daemon.state_path()), "5");
        daemon.board().set_fault("fail-isr", false);
    }
    tt::Daemon again(dir);
    again.start();
    ASSERT_TRUE(again.wait_ready());
    EXPECT_EQ(tt::request(again.socket_path(), "GET_VOLUME"), "5");
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit().exit_status, 0);
}

TEST(DaemonStartUp, DetachedDaemonServesAndStopsCleanly) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    daemon.start({"-l", "-d"});
    EXPECT_EQ(daemon.wait_exit().exit_status, 0);
    const pid_t detached = daemon.follow_detached();
    ASSERT_GT(detached, 0);
    ASSERT_TRUE(daemon.wait_ready());
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=12"), "SUCCESS");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit().exit_status, 0);
    EXPECT_EQ(tt::read_file(daemon.state_path()), "c");
    EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
}

TEST(DaemonStartUp, DetachingReportsSuccessEvenWhenTheDetachedDaemonFailsLater) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    daemon.board().set_fault("fail-isr", true);
    daemon.start({"-l", "-d"});
    EXPECT_EQ(daemon.wait_exit().exit_status, 0);
    EXPECT_TRUE(daemon.wait_for_err("Error: Unable to initialize ISR\n"));
}

// The test's own working directory, for relative paths; restored at the end.
class ScopedChdir {
  public:
    explicit ScopedChdir(const std::string& dir) {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) != nullptr && chdir(dir.c_str()) == 0) back_ = here;
    }
    ~ScopedChdir() {
        if (!back_.empty() && chdir(back_.c_str()) != 0) std::perror("chdir back");
    }
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;
    bool ok() const { return !back_.empty(); }

  private:
    std::string back_;
};

// Relative overrides are read from the start directory; detaching moves to
// "/", where the same names are not there (a name of its own, so that a
// daemon that got it wrong finds nothing there to write to).
TEST(DaemonStartUp, DetachedDaemonKeepsRelativePaths) {
    tt::ScopedTempDir dir;
    const std::string sub = dir.path().substr(dir.path().rfind('/') + 1);
    ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
    ScopedChdir cd(dir.path());
    ASSERT_TRUE(cd.ok());
    tt::Daemon daemon(dir);
    daemon.env = {{"TESSVOLD_BOARD", "sim:" + sub + "/board"},
                  {"TESSVOLD_SOCKET", sub + "/tess"},
                  {"TESSVOLD_STATE_FILE", sub + "/davuv.conf"},
                  {"LIRC_SOCKET_PATH", sub + "/lircd"}};
    tt::write_file(dir.file(sub + "/davuv.conf"), "a");
    daemon.start({"-l", "-d"});
    EXPECT_EQ(daemon.wait_exit().exit_status, 0);
    ASSERT_GT(daemon.follow_detached(), 0);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=12"), "SUCCESS");
    daemon.board().press(0xfe);
    ASSERT_TRUE(daemon.board().wait_for_relay_writes(3));
    daemon.signal(SIGTERM);
    const tt::ProcessResult r = daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tt::read_file(dir.file(sub + "/davuv.conf")), "d");
    EXPECT_FALSE(tt::file_exists(dir.file(sub + "/tess")));
}

TEST(DaemonStartUp, WithoutLircNeitherTheLircrcArgumentNorLircdIsUsed) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    // A listener where lircd would be, to see that nobody connects.
    const int lircd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(lircd, 0);
    UnixAddress address;
    ASSERT_TRUE(address.assign(daemon.lircd_socket_path()));
    ASSERT_EQ(bind(lircd, address.get(), address.size()), 0);
    ASSERT_EQ(listen(lircd, 5), 0);

    daemon.start({"-l", dir.file("no-such-lircrc")});
    ASSERT_TRUE(daemon.wait_ready());
    EXPECT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=3"), "SUCCESS");
    daemon.signal(SIGTERM);
    const tt::ProcessResult r = daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "Without LIRC.\n\n");
    EXPECT_EQ(tt::read_file(daemon.state_path()), "3");
    EXPECT_LT(accept(lircd, nullptr, nullptr), 0) << "the daemon connected to lircd";
    close(lircd);
}

// A path of `length` bytes in dir.
std::string path_of_length(const tt::ScopedTempDir& dir, size_t length) {
    std::string path = dir.path() + "/";
    return path + std::string(length - path.size(), 's');
}

TEST(DaemonStartUp, SocketPathTooLongIsRefusedNotCut) {
    struct Case {
        const char* variable;
        size_t length;
    };
    // The address holds 107 bytes and the terminating zero.
    for (const Case c : {Case{"TESSVOLD_SOCKET", 108}, Case{"TESSVOLD_SOCKET", 120},
                         Case{"LIRC_SOCKET_PATH", 108}, Case{"LIRC_SOCKET_PATH", 120}}) {
        SCOPED_TRACE(std::string(c.variable) + " of " + std::to_string(c.length) + " bytes");
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        daemon.env.emplace_back(c.variable, path_of_length(dir, c.length));
        daemon.start();
        const tt::ProcessResult r = daemon.wait_exit();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find("Socket path too long"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.variable), std::string::npos) << r.err;
        // Nothing bound under a shortened name, nothing of the board touched.
        EXPECT_EQ(entries(dir.path()),
                  (std::set<std::string>{"board", "daemon.err", "daemon.out"}));
        EXPECT_EQ(entries(daemon.board().dir()), std::set<std::string>{});
    }
}

TEST(DaemonStartUp, LongestSocketPathThatFitsIsUsedWhole) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    const std::string path = path_of_length(dir, 107);
    daemon.env.emplace_back("TESSVOLD_SOCKET", path);
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready());
    EXPECT_EQ(daemon.socket_path(), path);
    EXPECT_EQ(tt::request(path, "GET_VOLUME"), "31");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit().exit_status, 0);
    EXPECT_FALSE(tt::file_exists(path));
}

// Busy waits: sleeping would let the daemon run far past the moment.
bool spin_until(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

void spin_for(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Signals at four moments: early in start-up (as soon as they are blocked
// or caught), at start-up's end (interrupt registered), while a request is
// being handled, and as the loop goes back to its wait after a reply. Each
// run must end cleanly: a stop that lands between the test of the flag and
// the wait, if it were lost, would leave the daemon waiting for ever. Small
// varying delays move the signal across those windows.
TEST(DaemonShutDown, StopSignalIsNeverLost) {
    enum Moment { early, startup_end, during_request, after_reply };
    // The window after a reply is the narrowest: it gets half the runs.
    const Moment order[] = {early,       after_reply,    startup_end,
                            after_reply, during_request, after_reply};
    for (int i = 0; i < 300; ++i) {
        const Moment moment = order[i % 6];
        const int round = i / 6;
        const int sig = std::array{SIGTERM, SIGINT, SIGHUP}[static_cast<size_t>(round % 3)];
        const auto delay = std::chrono::nanoseconds((round % 16) * 250);
        SCOPED_TRACE("run " + std::to_string(i) + ", moment " + std::to_string(moment));
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        daemon.start();
        std::optional<tt::ControlClient> client;
        switch (moment) {
            case early:
                ASSERT_TRUE(spin_until([&] { return stop_signals_handled(daemon.pid()); }));
                break;
            case startup_end:
                ASSERT_TRUE(
                    spin_until([&] { return tt::file_exists(daemon.board().dir() + "/isr"); }));
                break;
            case during_request:
            case after_reply:
                ASSERT_TRUE(daemon.wait_ready());
                client.emplace(daemon.socket_path());
                ASSERT_TRUE(client->send("SET_VOLUME=5"));
                if (moment == after_reply) {
                    char reply[16];
                    ASSERT_TRUE(spin_until(
                        [&] { return recv(client->fd(), reply, sizeof reply, MSG_DONTWAIT) > 0; }));
                }
                break;
        }
        spin_for(delay);
        daemon.signal(sig);
        const tt::ProcessResult r = daemon.wait_exit(std::chrono::seconds(10));
        ASSERT_FALSE(r.timed_out) << "the daemon missed the stop signal";
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_FALSE(tt::file_exists(daemon.socket_path()));
        const std::string stored = tt::read_file(daemon.state_path());
        const bool set = moment == after_reply || (moment == during_request && stored == "5");
        ASSERT_EQ(stored, set ? "5" : "1f");
    }
}

// A stop signal while start-up waits (here for lircd, whose backlog is
// full) ends the daemon at once and cleanly: status 0 (not the failed
// step's 1), the socket file gone. With -d the starting process is
// the one that waits.
TEST(DaemonShutDown, StopDuringStartUpEndsItAtOnce) {
    for (const bool detach : {false, true}) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (detach ? ", -d" : ""));
            tt::ScopedTempDir dir;
            tt::Daemon daemon(dir);
            tt::FullBacklog lircd(daemon.lircd_socket_path());
            ASSERT_TRUE(lircd.full());
            std::vector<std::string> args;
            if (detach) args.push_back("-d");
            daemon.start(args);
            ASSERT_TRUE(spin_until([&] {
                return tt::file_exists(daemon.socket_path()) && stop_signals_handled(daemon.pid());
            }));
            daemon.signal(sig);
            const tt::ProcessResult r = daemon.wait_exit();
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
        }
    }
}

}  // namespace
