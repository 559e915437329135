// The socket path rule, the connect and its limits, and the check of who
// serves the socket.
#include "common/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.h"
#include "common/unix_connect.h"
#include "harness.h"

namespace {

// Listens on path with a backlog of `backlog`, never accepting.
unique_fd listen_on(const std::string& path, int backlog = 8) {
    // An empty unique_fd stands for any failure. Closing the descriptor later does not remove the
    // socket file that bind made.
    UnixAddress address;
    if (!address.assign(path)) return unique_fd();
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(fd.get(), address.get(), address.size()) != 0 || listen(fd.get(), backlog) != 0) {
        return unique_fd();
    }
    return fd;
}

// The environment belongs to the whole process, so the variables are removed after each test, or
// one test's path or user would reach the next. Each test has its own directory for its socket.
class ControlSocketTest : public testing::Test {
  protected:
    void TearDown() override {
        unsetenv("TESSVOLD_SOCKET");
        unsetenv("TESSVOLD_DAEMON_USER");
    }
    ControlSocket at(const std::string& path) {
        ControlSocket socket;
        EXPECT_TRUE(socket.assign(path.c_str()));
        return socket;
    }
    tt::ScopedTempDir dir;
};

TEST_F(ControlSocketTest, PathRule) {
    const struct {
        const char* configured;
        const char* env;  // null: unset
        const char* want;
    } cases[] = {
        {nullptr, nullptr, "/tmp/tess"},
        {nullptr, "", "/tmp/tess"},
        {nullptr, "/run/t/elsewhere", "/run/t/elsewhere"},
        {"/run/t/mine", "/run/t/elsewhere", "/run/t/mine"},
    };
    // Each case sets or removes the variable itself, since the one before may have left a value.
    // The path is checked twice, from the function alone and through assign.
    for (const auto& c : cases) {
        if (c.env != nullptr) {
            setenv("TESSVOLD_SOCKET", c.env, 1);
        } else {
            unsetenv("TESSVOLD_SOCKET");
        }
        EXPECT_STREQ(control_socket_path(c.configured), c.want);
        ControlSocket socket;
        ASSERT_TRUE(socket.assign(c.configured));
        EXPECT_STREQ(socket.path(), c.want);
    }
}

TEST_F(ControlSocketTest, PathsThatFitNoAddressAreRefused) {
    ControlSocket socket;
    // Cleared first, so that a value left by an earlier call cannot pass for the one expected
    // here.
    errno = 0;
    EXPECT_FALSE(socket.assign(std::string(UnixAddress::kMaxPath + 1, 's').c_str()));
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_FALSE(socket.assign(""));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(socket.assign(std::string(UnixAddress::kMaxPath, 's').c_str()));
}

TEST_F(ControlSocketTest, NobodyThere) {
    const ControlSocket socket = at(dir.file("tess"));
    EXPECT_EQ(connect_control_once(socket), -ENOENT);
    // A socket file left behind by a daemon that has gone.
    listen_on(dir.file("tess"));
    // The listener above was a temporary, closed at the end of its statement, while its file
    // stayed: the connect now finds a file with nobody listening, hence ECONNREFUSED and not
    // ENOENT.
    EXPECT_EQ(connect_control_once(socket), -ECONNREFUSED);
}

TEST_F(ControlSocketTest, AFullBacklogWaitsOnlyUntilTheDeadline) {
    const unique_fd listener = listen_on(dir.file("tess"), 0);
    ASSERT_TRUE(listener);
    const ControlSocket socket = at(dir.file("tess"));
    // Fill the backlog with connections nobody accepts.
    unique_fd queued[8];
    // Linux still queues a connection with a backlog of 0, so the first tries may succeed. Each is
    // kept open in queued to hold its place; eight tries are more than enough to reach -EAGAIN.
    int rc = 0;
    for (unique_fd& q : queued) {
        if ((rc = connect_control_once(socket)) < 0) break;
        q.reset(rc);
    }
    ASSERT_EQ(rc, -EAGAIN);
    // connect_unix tries again while the backlog is full and gives -EAGAIN once the 50 ms are
    // over. Only the lower bound is checked, as a busy machine may take longer.
    const timespec start = monotonic_now();
    EXPECT_EQ(connect_unix(socket.address(), Deadline::after_ms(50)), -EAGAIN);
    EXPECT_FALSE(before(difference(start, monotonic_now()), timespec{0, 50L * 1000 * 1000}));
}

TEST_F(ControlSocketTest, ADaemonOfTheClientsOwnUserIsTrusted) {
    const unique_fd listener = listen_on(dir.file("tess"));
    const unique_fd fd(connect_control_once(at(dir.file("tess"))));
    ASSERT_TRUE(fd);
    // Both flags matter to callers: an event loop must not block on the descriptor, and a program
    // started later must not inherit it.
    EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(ControlSocketTest, TrustedUsers) {
    // A user that is not the one running the test, who would be trusted without being named:
    // 65534, or 65533 when the test itself runs as 65534.
    const uid_t other = getuid() == 65534 ? 65533 : 65534;
    const struct {
        const char* daemon_user;  // null: unset
        uid_t server;
        bool trusted;
    } cases[] = {
        {nullptr, 0, true},       {nullptr, getuid(), true},
        {nullptr, other, false},  {"", other, false},
        {"65534", 65534, true},   {"nobody", 65534, true},
        {"nobody", 12345, false}, {"no-such-user-here", other, false},
    };
    for (const auto& c : cases) {
        if (c.daemon_user != nullptr) {
            setenv("TESSVOLD_DAEMON_USER", c.daemon_user, 1);
        } else {
            unsetenv("TESSVOLD_DAEMON_USER");
        }
        ControlSocket socket;
        ASSERT_TRUE(socket.assign("/tmp/tess"));
        EXPECT_EQ(socket.trusts(c.server), c.trusted)
            << (c.daemon_user ? c.daemon_user : "(unset)") << " " << c.server;
    }
}

// A user who bound the path first is refused, and named; the user named as
// the daemon's is not.
TEST_F(ControlSocketTest, SomeoneElsesListenerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
    // The child gives up root before it binds, so its new user needs write permission in the
    // directory to create the socket file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("tess");
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's own copy of the write end would keep its read below from ever seeing the end
        // of the pipe.
        close(hold[1]);
        // The group goes first: after setuid the process is no longer root and could not change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const unique_fd listener = listen_on(path);
        char c;
        (void)read(hold[0], &c, 1);  // until the test closes its end
        // _exit leaves out the exit handlers and buffers inherited from the test process. The
        // status tells the parent what failed: 2 for the change of user, 3 for the listener.
        _exit(listener ? 0 : 3);
    }
    close(hold[0]);
    unsetenv("TESSVOLD_DAEMON_USER");
    const ControlSocket socket = at(path);
    ConnectFailure failure;
    int rc = 0;
    // The child runs at its own pace: the connect gives -ENOENT before its bind and -ECONNREFUSED
    // between bind and listen. Any other result is the one to check.
    ASSERT_TRUE(tt::wait_until([&] {
        rc = connect_control_once(socket, &failure);
        return rc != -ENOENT && rc != -ECONNREFUSED;
    }));
    EXPECT_EQ(rc, -EPERM);
    EXPECT_EQ(failure.server, 65534u);
    EXPECT_FALSE(failure.no_socket);
    char text[256];
    EXPECT_EQ(std::string(untrusted_server_text(socket, failure.server, text, sizeof text)),
              path + " is served by user nobody, not by the daemon");

    // at() assigns a new ControlSocket, which is what reads the variable; the one above still
    // holds the user found when it was unset.
    setenv("TESSVOLD_DAEMON_USER", "nobody", 1);
    const unique_fd fd(connect_control_once(at(path)));
    EXPECT_TRUE(fd);
    // Ends the child's read, so that it exits and waitpid returns. A status of 0 means that it had
    // changed user and was listening.
    close(hold[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

}  // namespace
