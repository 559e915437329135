// tessctl as a user runs it: its command line, what it sends, what it
// prints and its exit status, against a real daemon on the simulated board
// and against small in-test servers that answer as a daemon might not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/unix_address.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

std::string usage(const std::string& prog) {
    return "Usage: " + prog +
           " [options]\n\t-h\tDisplay usage summary\n\t-c\tCommand to execute\n"
           "\t-w\tWatch volume and mute, a line per change\n\t--version\tDisplay version\n"
           "\tCommands:\n"
           "\t\tGET_VOLUME\t\tGet volume\n\t\tSET_VOLUME=[value]\tSet volume. value = 0 to 63\n"
           "\t\tGET_MUTE\t\tGet mute status\n"
           "\t\tSET_MUTE=[value]\tSet mute. value = 0/1 (0=unmute 1=mute)\n"
           "\t\tSET_STEP=[value]\tSet volume, mute as it is. value = 0 to 63\n"
           "\t\tVOLUME_UP\t\tVolume one step up\n\t\tVOLUME_DOWN\t\tVolume one step down\n"
           "\t\tTOGGLE_MUTE\t\tToggle mute\n\t\tGET_STATUS\t\tGet volume and mute status\n"
           "\t\tGET_MAX_STEP\t\tGet the largest volume allowed\n"
           "\t\tWATCH\t\t\tGet them, then again after each change\n";
}

int listen_unix(const std::string& path) {
    UnixAddress address;
    if (!address.assign(path)) return -1;
    // Non-blocking: the fake server looks for a queued connection without waiting.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, address.get(), address.size()) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Stands in for the daemon on one connection: takes what the client sends,
// then answers, closes without answering, or closes with the request unread
// (the client's read then fails with a reset).
class FakeServer {
  public:
    enum class Then { answer, close, reset };

    FakeServer(const std::string& path, Then then, std::string reply = "")
        : path_(path), listen_fd_(listen_unix(path)), then_(then), reply_(std::move(reply)) {
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        finish();
        for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
            if (fd >= 0) close(fd);
        }
        if (listen_fd_ >= 0) unlink(path_.c_str());
    }
    bool listening() const { return listen_fd_ >= 0 && stop_[0] >= 0; }

    // Call once the client has exited: what it sent, or nullopt when it
    // never connected.
    std::optional<std::string> received() {
        finish();
        return received_;
    }

  private:
    void finish() {
        if (!thread_.joinable()) return;
        if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
        thread_.join();
    }

    void serve() {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, 30000) <= 0) return;
        // A client that has exited left its connection, if any, queued.
        const int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) return;
        std::string got;
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 10000) > 0 && then_ != Then::reset) {
            char buf[4096];
            // Whatever follows at once belongs to the same request.
            do {
                const ssize_t n = read(conn, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            } while (poll(&c, 1, 100) > 0);
        }
        received_ = got;
        if (then_ == Then::answer) (void)!send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        close(conn);
    }

    std::string path_;
    int listen_fd_;
    int stop_[2] = {-1, -1};
    Then then_;
    std::string reply_;
    std::optional<std::string> received_;
    std::thread thread_;
};

class TessctlTest : public testing::Test {
  protected:
    std::string socket() const { return dir.file("tess"); }
    tt::ProcessResult tessctl(const std::vector<std::string>& args) const {
        return tt::run_tessctl(socket(), args);
    }

    tt::ScopedTempDir dir;
};

struct CommandLine {
    const char* name;
    std::vector<std::string> args;
    bool shows_usage;
    const char* err_has;  // "" when standard error must stay empty
    int status;
    const char* sent;  // "" when nothing may be sent
};

// The fake daemon answers every request with "31".
const CommandLine kCommandLines[] = {
    {"no_arguments", {}, true, "", 1, ""},
    {"only_a_word", {"GET_VOLUME"}, true, "", 1, ""},
    {"help", {"-h"}, true, "", 1, ""},
    {"unknown_option", {"-x"}, true, "invalid option -- 'x'", 1, ""},
    {"long_option", {"--help"}, true, "unrecognized option '--help'", 1, ""},
    {"long_option_with_value", {"--c=GET_VOLUME"}, true, "unrecognized option", 1, ""},
    {"c_without_value", {"-c"}, true, "option requires an argument -- 'c'", 1, ""},
    {"too_many_words", {"-c", "GET_VOLUME", "a", "b"}, false, "Too many arguments\n", 1, ""},
    {"too_many_words_before", {"a", "b", "-c", "GET_VOLUME"}, false, "Too many arguments\n", 1, ""},
    {"one_extra_word_ignored", {"-c", "GET_VOLUME", "extra"}, false, "", 0, "GET_VOLUME"},
    {"extra_word_first", {"extra", "-c", "GET_VOLUME"}, false, "", 0, "GET_VOLUME"},
    {"attached_value", {"-cGET_VOLUME"}, false, "", 0, "GET_VOLUME"},
    {"last_c_wins", {"-c", "GET_MUTE", "-c", "GET_VOLUME"}, false, "", 0, "GET_VOLUME"},
    {"c_then_help", {"-c", "GET_VOLUME", "-h"}, true, "", 1, ""},
    {"help_then_c", {"-h", "-c", "GET_VOLUME"}, true, "", 1, ""},
    {"end_of_options_alone", {"--"}, true, "", 1, ""},
    {"end_of_options_and_word", {"--", "GET_VOLUME"}, true, "", 1, ""},
    {"end_of_options_before_c", {"--", "-c", "GET_VOLUME"}, false, "Too many arguments\n", 1, ""},
    {"c_value_that_looks_like_option", {"-c", "-h"}, false, "", 0, "-h"},
    {"sent_unchanged", {"-c", "get_volume = 5 \t"}, false, "", 0, "get_volume = 5 \t"},
    {"new_command_sent_unchanged", {"-c", "VOLUME_UP"}, false, "", 0, "VOLUME_UP"},
    {"watch_and_command", {"-w", "-c", "GET_VOLUME"}, false, "cannot be used together", 1, ""},
    {"command_and_watch", {"-cGET_VOLUME", "-w"}, false, "cannot be used together", 1, ""},
    {"watch_too_many_words", {"-w", "a", "b"}, false, "Too many arguments\n", 1, ""},
    {"watch_then_help", {"-w", "-h"}, true, "", 1, ""},
    {"help_then_version", {"-h", "--version"}, true, "", 1, ""},
    {"version_with_value", {"--version=1"}, true, "doesn't allow an argument", 1, ""},
    {"unknown_long_option", {"--watch"}, true, "unrecognized option '--watch'", 1, ""},
};

void PrintTo(const CommandLine& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineTest : public TessctlTest, public testing::WithParamInterface<CommandLine> {};

TEST_P(CommandLineTest, OutputStatusAndWhatIsSent) {
    const CommandLine& c = GetParam();
    FakeServer server(socket(), FakeServer::Then::answer, "31");
    ASSERT_TRUE(server.listening());
    const tt::ProcessResult r = tessctl(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.shows_usage ? usage(TESSCTL_BIN) : c.sent[0] ? "31\n" : "");
    if (c.err_has[0] == '\0') {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    // The usage text comes after getopt's diagnostic, on the other stream.
    if (c.shows_usage && c.err_has[0] != '\0') {
        EXPECT_EQ(r.err.find("Usage"), std::string::npos);
    }
    EXPECT_EQ(server.received().value_or(""), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Against the real daemon: the reply is printed as it comes, and a FAILURE
// is a failure.
TEST_F(TessctlTest, RealDaemon) {
    tt::Daemon daemon(dir);
    daemon.start({"-l"});
    ASSERT_TRUE(daemon.wait_for_socket()) << daemon.err();
    struct {
        std::string command;
        std::string out;
        int status;
    } const steps[] = {
        {"GET_VOLUME", "31\n", 0},
        {"SET_VOLUME=64", "FAILURE\n", 1},
        {"GET_VOLUME", "31\n", 0},
        {"SET_VOLUME=40", "SUCCESS\n", 0},
        {"GET_VOLUME", "40\n", 0},
        {"SET_MUTE=1", "SUCCESS\n", 0},
        {"GET_MUTE", "1\n", 0},
        {"get_volume", "FAILURE\n", 1},
        {"SET_MUTE=2", "FAILURE\n", 1},
        // WATCH's first line comes with its line end: no blank line after it.
        {"WATCH", "40 1\n", 0},
    };
    for (const auto& s : steps) {
        const tt::ProcessResult r = tt::run_tessctl(daemon.socket_path(), {"-c", s.command});
        EXPECT_EQ(r.out, s.out) << s.command;
        EXPECT_EQ(r.exit_status, s.status) << s.command;
        EXPECT_EQ(r.err, "") << s.command;
    }
    // Step 40, then muted at 40.
    const std::vector<uint8_t> bytes = daemon.board().relay_bytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xd7);
    EXPECT_EQ(bytes.back(), 0x97);

    daemon.signal(SIGTERM);
    const tt::ProcessResult end = daemon.wait_exit();
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(tt::read_file(daemon.state_path()), "28");
}

// With every client slot taken, the daemon closes a new connection at once:
// tessctl says so, rather than "Connection reset by peer".
TEST_F(TessctlTest, NoSlotLeft) {
    tt::Daemon daemon(dir);
    daemon.start({"-l"});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    std::vector<std::unique_ptr<tt::ControlClient>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<tt::ControlClient>(daemon.socket_path()));
        // Answered: the connection holds its slot.
        ASSERT_EQ(clients.back()->request("GET_VOLUME"), "31") << "client " << i;
    }
    tt::ProcessResult r = tt::run_tessctl(daemon.socket_path(), {"-c", "GET_VOLUME"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: No reply from tessvold: the daemon at " + daemon.socket_path() +
                         " serves no more clients\n");

    clients.pop_back();
    EXPECT_TRUE(tt::wait_until([&] {
        r = tt::run_tessctl(daemon.socket_path(), {"-c", "GET_VOLUME"});
        return r.out == "31\n";
    })) << r.err;
}

// A daemon that is stopped does not hold tessctl for ever: it gives up with
// status 1, whether its connection was queued (the read waits) or the
// backlog was full (the connect waits). Once the daemon goes on it serves.
TEST_F(TessctlTest, StoppedDaemonGetsNoReplyInTime) {
    tt::Daemon daemon(dir);
    daemon.start({"-l"});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    const std::string no_reply = "Error: No reply from tessvold within 5 seconds\n";
    daemon.signal(SIGSTOP);

    tt::ProcessResult r = tessctl({"-c", "GET_VOLUME"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, no_reply);
    EXPECT_EQ(r.out, "");

    // Fill the backlog (connections that are never accepted).
    std::vector<int> queued;
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        UnixAddress address;
        ASSERT_TRUE(address.assign(socket()));
        if (connect(fd, address.get(), address.size()) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    r = tessctl({"-c", "GET_VOLUME"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, no_reply);
    EXPECT_EQ(r.out, "");
    for (int fd : queued) close(fd);

    daemon.signal(SIGCONT);
    r = tessctl({"-c", "GET_VOLUME"});
    EXPECT_EQ(r.out, "31\n");
    EXPECT_EQ(r.exit_status, 0);
}

TEST_F(TessctlTest, NoDaemon) {
    struct {
        const char* name;
        bool stale_socket_file;
        const char* err;
    } const cases[] = {
        {"no socket file", false, ": No such file or directory\n"},
        {"nobody listening", true, ": Connection refused\n"},
    };
    for (const auto& c : cases) {
        if (c.stale_socket_file) close(listen_unix(socket()));
        const tt::ProcessResult r = tessctl({"-c", "GET_VOLUME"});
        EXPECT_EQ(r.exit_status, 1) << c.name;
        // The path tried is named.
        EXPECT_EQ(r.err, "Error: Connecting to " + socket() + c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST_F(TessctlTest, SocketPathTooLongIsRefusedNotCut) {
    const std::string path = dir.path() + "/" + std::string(120, 's');
    // A listener under the first 107 bytes must not be reached.
    const std::string cut = path.substr(0, UnixAddress::kMaxPath);
    FakeServer server(cut, FakeServer::Then::answer, "31");
    ASSERT_TRUE(server.listening());
    const tt::ProcessResult r = tt::run_tessctl(path, {"-c", "GET_VOLUME"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server.received(), std::nullopt);
}

// Runs tessctl with socket() failing as when the process has no descriptor
// left (a seccomp filter; the dynamic loader still needs to open libc).
tt::ProcessResult tessctl_without_sockets(const std::string& socket_path) {
    tt::ProcessResult result;
    // Everything the child needs is made before fork: other threads run.
    const std::string env_entry = "TESSVOLD_SOCKET=" + socket_path;
    char* const argv[] = {const_cast<char*>(TESSCTL_BIN), const_cast<char*>("-c"),
                          const_cast<char*>("GET_VOLUME"), nullptr};
    char* const envp[] = {const_cast<char*>(env_entry.c_str()), nullptr};
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            _exit(99);
        }
        execve(TESSCTL_BIN, argv, envp);
        _exit(98);
    }
    close(out[1]);
    close(err[1]);
    // Generous time-out: it only guards against a client that hangs.
    auto drain = [&result](int fd) {
        std::string text;
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, 30000) <= 0) {
                result.timed_out = true;
                break;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return text;
    };
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    if (result.timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

TEST_F(TessctlTest, SocketCannotBeCreated) {
    FakeServer server(socket(), FakeServer::Then::answer, "31");
    ASSERT_TRUE(server.listening());
    const tt::ProcessResult r = tessctl_without_sockets(socket());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Creating socket: Too many open files\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server.received(), std::nullopt);
}

// What the server does with the request, and what tessctl makes of it.
struct Answer {
    const char* name;
    FakeServer::Then then;
    std::string reply;
    std::string out;
    const char* err_has;  // "" when standard error must stay empty
    int status;
};

const Answer kAnswers[] = {
    {"number", FakeServer::Then::answer, "31", "31\n", "", 0},
    {"success", FakeServer::Then::answer, "SUCCESS", "SUCCESS\n", "", 0},
    {"failure", FakeServer::Then::answer, "FAILURE", "FAILURE\n", "", 1},
    {"exactly_80_bytes", FakeServer::Then::answer, std::string(80, 'r'),
     std::string(80, 'r') + "\n", "", 0},
    {"longer_reply_cut_at_80", FakeServer::Then::answer, std::string(80, 'r') + "tail",
     std::string(80, 'r') + "\n", "", 0},
    {"reply_with_zero_byte", FakeServer::Then::answer, std::string("12\0ab", 5), "12\n", "", 0},
    {"closed_without_reply", FakeServer::Then::close, "", "", "No reply", 1},
    {"reset_before_reply", FakeServer::Then::reset, "", "", "serves no more clients", 1},
};

void PrintTo(const Answer& a, std::ostream* os) {
    *os << a.name;
}

class AnswerTest : public TessctlTest, public testing::WithParamInterface<Answer> {};

TEST_P(AnswerTest, PrintedAndStatus) {
    const Answer& a = GetParam();
    FakeServer server(socket(), a.then, a.reply);
    ASSERT_TRUE(server.listening());
    const tt::ProcessResult r = tessctl({"-c", "GET_VOLUME"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, a.out);
    EXPECT_EQ(r.exit_status, a.status);
    if (a.err_has[0] == '\0') {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(a.err_has), std::string::npos) << r.err;
    }
    if (a.then != FakeServer::Then::reset) {
        EXPECT_EQ(server.received(), "GET_VOLUME");
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, AnswerTest, testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// -w sends WATCH and prints the lines as they come; the stream's end is a
// normal end once a line has come.
TEST_F(TessctlTest, WatchAnswers) {
    const struct {
        const char* name;
        FakeServer::Then then;
        std::string reply;
        std::string out;
        const char* err_has;  // "" when standard error must stay empty
        int status;
    } cases[] = {
        {"two lines", FakeServer::Then::answer, "31 0\n40 1\n", "31 0\n40 1\n", "", 0},
        // A terminal's window title, a clipboard write, a screen clear: never
        // passed on raw.
        {"control characters escaped", FakeServer::Then::answer,
         "\033]0;title\a\n\033]52;c;aGk=\a\n\033[2J\\\x9b\n31 0\n",
         "\\x1b]0;title\\x07\n\\x1b]52;c;aGk=\\x07\n\\x1b[2J\\x5c\\x9b\n31 0\n", "", 0},
        {"a line too long cut", FakeServer::Then::answer, std::string(70, 'x') + "\n",
         std::string(63, 'x') + "...\n", "", 0},
        {"a line cut short", FakeServer::Then::answer, "31 0\n40", "31 0\n", "", 0},
        {"refused", FakeServer::Then::answer, "FAILURE", "", "answered FAILURE to WATCH", 1},
        {"closed without a line", FakeServer::Then::close, "", "", "No reply", 1},
        {"reset", FakeServer::Then::reset, "", "", "serves no more clients", 1},
    };
    for (const auto& c : cases) {
        FakeServer server(socket(), c.then, c.reply);
        ASSERT_TRUE(server.listening());
        const tt::ProcessResult r = tessctl({"-w"});
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exit_status, c.status);
        if (c.err_has[0] == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
        if (c.then != FakeServer::Then::reset) {
            EXPECT_EQ(server.received(), "WATCH");
        }
    }
}

// The message buffer holds 81 characters and the zero after them.
TEST_F(TessctlTest, CommandLengthLimits) {
    struct {
        std::string command;
        const char* err_has;
        int status;
        std::string sent;
    } const cases[] = {
        {std::string(81, 'c'), "", 0, std::string(81, 'c')},
        {"SET_VOLUME=" + std::string(70, '0'), "", 0, "SET_VOLUME=" + std::string(70, '0')},
        {std::string(82, 'c'), "longer than 81", 1, ""},
        {std::string(1000, 'c'), "longer than 81", 1, ""},
        {"", "Empty command", 1, ""},
    };
    for (const auto& c : cases) {
        FakeServer server(socket(), FakeServer::Then::answer, "SUCCESS");
        ASSERT_TRUE(server.listening());
        const tt::ProcessResult r = tessctl({"-c", c.command});
        SCOPED_TRACE(std::to_string(c.command.size()) + " characters");
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status);
        if (c.err_has[0] == '\0') {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "SUCCESS\n");
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(server.received().value_or(""), c.sent);
    }
}

}  // namespace
