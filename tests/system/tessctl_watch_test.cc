// tessctl -w against the real daemon, its output read as it comes: through
// a pipe (one flushed line per change) and on a pseudo-terminal (one line
// redrawn in place, the terminal left as it was); and --version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// tessctl with its standard output (and, on a terminal, its input and
// errors too) on a descriptor this side reads.
class LiveTessctl {
  public:
    enum class Output { pipe, terminal };

    LiveTessctl(const std::string& socket_path, const std::vector<std::string>& args,
                Output output) {
        std::vector<std::string> argv_text{TESSCTL_BIN};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text{"TESSVOLD_SOCKET=" + socket_path};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "TESSVOLD_SOCKET=", 16) != 0) env_text.emplace_back(*e);
        }
        std::vector<char*> argv, envp;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (output == Output::terminal) {
            // Wide enough for the whole line.
            winsize size{};
            size.ws_row = 24;
            size.ws_col = 100;
            pid_ = forkpty(&fd_, nullptr, nullptr, &size);
            if (pid_ == 0) {
                execve(TESSCTL_BIN, argv.data(), envp.data());
                _exit(127);
            }
            // Held open so the terminal's settings can be read after the exit.
            if (pid_ > 0) terminal_ = open(ptsname(fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
            return;
        }
        int pipe_fds[2];
        err_fd_ = memfd_create("err", MFD_CLOEXEC);
        if (pipe2(pipe_fds, O_CLOEXEC) != 0 || err_fd_ < 0) return;
        fd_ = pipe_fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
        if (posix_spawn(&pid_, TESSCTL_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
    }
    ~LiveTessctl() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {fd_, terminal_, err_fd_}) {
            if (fd >= 0) close(fd);
        }
    }
    LiveTessctl(const LiveTessctl&) = delete;
    LiveTessctl& operator=(const LiveTessctl&) = delete;

    bool started() const { return pid_ > 0 && fd_ >= 0; }
    // The reader goes away (as head does after its lines).
    void close_output() {
        close(fd_);
        fd_ = -1;
    }
    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    int terminal() const { return terminal_; }

    // Reads until the output holds text after `from` (an offset into it).
    bool wait_for(const std::string& text, size_t from = 0,
                  std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    // Collects the exit status (-1 for a signal or a time-out), reading the
    // output meanwhile and what is left of it after.
    int wait_exit(std::chrono::milliseconds timeout = 10s) {
        int status = 0;
        const bool exited = tt::wait_until(
            [&] {
                while (read_some(0)) {
                }
                return waitpid(pid_, &status, WNOHANG) == pid_;
            },
            timeout);
        if (!exited) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        reaped_ = true;
        while (read_some(0)) {
        }
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }
    std::string errors() const {
        std::string text;
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; err_fd_ >= 0 && (n = pread(err_fd_, buf, sizeof buf, at)) > 0; at += n) {
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

  private:
    // false at the end of the output (a terminal's end shows as EIO).
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int fd_ = -1;
    int terminal_ = -1;
    int err_fd_ = -1;
    std::string output_;
};

class TessctlWatch : public testing::Test {
  protected:
    void SetUp() override {
        daemon.start({"-l"});
        ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    }
    std::string ask(const std::string& command) {
        return tt::request(daemon.socket_path(), command);
    }

    tt::ScopedTempDir dir;
    tt::Daemon daemon{dir};
};

// Each line as it comes (so flushed at once), from the control socket and
// a button alike; status 0 once the daemon ends the stream.
TEST_F(TessctlWatch, ThroughAPipe) {
    LiveTessctl watch(daemon.socket_path(), {"-w"}, LiveTessctl::Output::pipe);
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(watch.wait_for("31 0\n")) << watch.output() << watch.errors();
    EXPECT_EQ(ask("VOLUME_UP"), "32");
    ASSERT_TRUE(watch.wait_for("32 0\n"));
    daemon.board().press(0xf7);
    ASSERT_TRUE(watch.wait_for("32 1\n"));
    EXPECT_EQ(ask("SET_MUTE=1"), "SUCCESS");  // no change, no line
    EXPECT_EQ(ask("SET_VOLUME=63"), "SUCCESS");
    ASSERT_TRUE(watch.wait_for("63 0\n"));
    EXPECT_EQ(watch.output(), "31 0\n32 0\n32 1\n63 0\n");

    daemon.signal(SIGTERM);
    EXPECT_EQ(watch.wait_exit(), 0);
    EXPECT_EQ(watch.output(), "31 0\n32 0\n32 1\n63 0\n");
    EXPECT_EQ(watch.errors(), "");
}

TEST_F(TessctlWatch, InterruptedThroughAPipe) {
    LiveTessctl watch(daemon.socket_path(), {"-w"}, LiveTessctl::Output::pipe);
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(watch.wait_for("31 0\n"));
    kill(watch.pid(), SIGINT);
    EXPECT_EQ(watch.wait_exit(), 0);
    EXPECT_EQ(watch.output(), "31 0\n");
    EXPECT_EQ(watch.errors(), "");
    EXPECT_TRUE(daemon.running());
}

// One line redrawn in place: the bar, the step, the sound, and the relay
// byte with its mute line and its six step lines, as the board sees them.
TEST_F(TessctlWatch, OnATerminal) {
    termios before{};
    LiveTessctl watch(daemon.socket_path(), {"-w"}, LiveTessctl::Output::terminal);
    ASSERT_TRUE(watch.started());
    ASSERT_GE(watch.terminal(), 0);
    ASSERT_EQ(tcgetattr(watch.terminal(), &before), 0);
    ASSERT_TRUE((before.c_lflag & ECHO) != 0);

    const std::string step31 =
        "\r[##########-----------] 31  sound on  relay e0  mute line 1  step lines 100000\033[K";
    ASSERT_TRUE(watch.wait_for(step31)) << tt::printable(watch.output());
    EXPECT_EQ(watch.output().rfind("\033[?25l", 0), 0u) << "the cursor hidden first";

    // Keys typed meanwhile are not echoed onto the line.
    ASSERT_EQ(write(watch.fd(), "abc", 3), 3);
    size_t mark = watch.output().size();
    EXPECT_EQ(ask("SET_MUTE=1"), "SUCCESS");
    ASSERT_TRUE(watch.wait_for(
        "\r[##########-----------] 31  muted     relay a0  mute line 0  step lines 100000\033[K",
        mark));
    mark = watch.output().size();
    EXPECT_EQ(ask("SET_VOLUME=63"), "SUCCESS");
    ASSERT_TRUE(watch.wait_for(
        "\r[#####################] 63  sound on  relay c0  mute line 1  step lines 000000\033[K",
        mark));
    mark = watch.output().size();
    daemon.board().press(0xfd);
    ASSERT_TRUE(watch.wait_for(
        "\r[#####################] 62  sound on  relay c1  mute line 1  step lines 000001\033[K",
        mark));
    EXPECT_EQ(ask("SET_VOLUME=0"), "SUCCESS");
    ASSERT_TRUE(watch.wait_for("\r[---------------------]  0  sound on  relay ff"));

    // ^C: the line stays, the cursor comes back below it, and the terminal
    // is as it was.
    ASSERT_EQ(write(watch.fd(), "\x03", 1), 1);
    EXPECT_EQ(watch.wait_exit(), 0);
    const std::string& out = watch.output();
    EXPECT_EQ(out.find("abc"), std::string::npos);
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(out.substr(out.size() - 8), "\033[?25h\r\n") << tt::printable(out);
    termios after{};
    ASSERT_EQ(tcgetattr(watch.terminal(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// The daemon ending the stream also leaves the terminal clean.
TEST_F(TessctlWatch, OnATerminalUntilTheDaemonEnds) {
    LiveTessctl watch(daemon.socket_path(), {"-w"}, LiveTessctl::Output::terminal);
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(watch.wait_for("step lines 100000\033[K"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(watch.wait_exit(), 0);
    const std::string& out = watch.output();
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(out.substr(out.size() - 8), "\033[?25h\r\n") << tt::printable(out);
    termios after{};
    ASSERT_EQ(tcgetattr(watch.terminal(), &after), 0);
    EXPECT_TRUE((after.c_lflag & ECHO) != 0);
}

// `tessctl -w | head -n 2`: once the pipe's reader has gone, tessctl ends
// at once, not at the next change's write.
TEST_F(TessctlWatch, EndsWhenItsReaderGoes) {
    LiveTessctl watch(daemon.socket_path(), {"-w"}, LiveTessctl::Output::pipe);
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(watch.wait_for("31 0\n"));
    watch.close_output();
    EXPECT_EQ(watch.wait_exit(), 0);
    EXPECT_EQ(watch.errors(), "");
}

// The terminal while tessctl is stopped and after: put back as it was on
// Ctrl-Z, set again on continue (a shell may have changed it meanwhile),
// the line drawn anew each time and cut to a window made narrower; SIGQUIT
// leaves the terminal as it was too.
class TessctlWatchTerminal : public TessctlWatch {
  protected:
    void SetUp() override {
        TessctlWatch::SetUp();
        // No core file from a quit.
        getrlimit(RLIMIT_CORE, &saved_core_);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        watch_ = std::make_unique<LiveTessctl>(daemon.socket_path(), std::vector<std::string>{"-w"},
                                               LiveTessctl::Output::terminal);
        ASSERT_TRUE(watch_->started());
        ASSERT_TRUE(watch_->wait_for(kLine)) << tt::printable(watch_->output());
    }
    void TearDown() override { setrlimit(RLIMIT_CORE, &saved_core_); }
    bool echo_on() {
        termios now{};
        EXPECT_EQ(tcgetattr(watch_->terminal(), &now), 0);
        return (now.c_lflag & ECHO) != 0;
    }

    static constexpr const char* kLine =
        "\r[##########-----------] 31  sound on  relay e0  mute line 1  step lines 100000\033[K";
    std::unique_ptr<LiveTessctl> watch_;
    rlimit saved_core_{};
};

TEST_F(TessctlWatchTerminal, PutBackOnStopSetAgainOnContinue) {
    EXPECT_FALSE(echo_on());
    size_t mark = watch_->output().size();
    // In a session of its own tessctl is never really stopped (an orphaned
    // process group), but it makes ready for it all the same.
    kill(watch_->pid(), SIGTSTP);
    ASSERT_TRUE(watch_->wait_for(std::string("\033[?25h\r\n\033[?25l") + kLine, mark))
        << tt::printable(watch_->output().substr(mark));
    EXPECT_FALSE(echo_on());

    // What a shell does while tessctl is stopped.
    termios shell{};
    ASSERT_EQ(tcgetattr(watch_->terminal(), &shell), 0);
    shell.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(watch_->terminal(), TCSANOW, &shell), 0);
    mark = watch_->output().size();
    kill(watch_->pid(), SIGCONT);
    ASSERT_TRUE(watch_->wait_for(std::string("\033[?25l") + kLine, mark));
    EXPECT_FALSE(echo_on());

    kill(watch_->pid(), SIGINT);
    EXPECT_EQ(watch_->wait_exit(), 0);
    EXPECT_TRUE(echo_on());
}

TEST_F(TessctlWatchTerminal, RedrawnToANewWidth) {
    const size_t mark = watch_->output().size();
    winsize narrow{};
    narrow.ws_row = 24;
    narrow.ws_col = 30;
    ASSERT_EQ(ioctl(watch_->fd(), TIOCSWINSZ, &narrow), 0);  // SIGWINCH to tessctl
    ASSERT_TRUE(watch_->wait_for(std::string(kLine).substr(0, 30) + "\033[K", mark))
        << tt::printable(watch_->output().substr(mark));
}

TEST_F(TessctlWatchTerminal, QuitLeavesTheTerminalAsItWas) {
    kill(watch_->pid(), SIGQUIT);
    EXPECT_EQ(watch_->wait_exit(), -1);  // ended by the signal
    const std::string& out = watch_->output();
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(out.substr(out.size() - 8), "\033[?25h\r\n") << tt::printable(out);
    EXPECT_TRUE(echo_on());
}

TEST(TessctlWatchNoDaemon, CannotConnect) {
    tt::ScopedTempDir dir;
    const tt::ProcessResult r = tt::run_tessctl(dir.file("tess"), {"-w"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Connecting to " + dir.file("tess") + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(TessctlVersion, PrintsTheVersion) {
    tt::ScopedTempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 {"--vers"},
                                                 {"--version", "-h"},
                                                 {"-c", "GET_VOLUME", "--version"},
                                                 {"-w", "--version", "a", "b"}}) {
        const tt::ProcessResult r = tt::run_tessctl(dir.file("tess"), args);
        EXPECT_EQ(r.exit_status, 0) << args[0];
        EXPECT_EQ(r.out, "tessctl 0.9.1\n") << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

}  // namespace
