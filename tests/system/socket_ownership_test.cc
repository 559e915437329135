// Whose control socket it is: a second daemon leaves a running one's socket,
// board and state file alone, and a daemon removes only the socket file it
// made itself.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/unix_address.h"
#include "harness.h"

namespace {

constexpr uid_t kNobody = 65534;

// A socket listening at path, bound by the test: another program's socket.
class ForeignSocket {
  public:
    explicit ForeignSocket(const std::string& path) {
        UnixAddress address;
        fd_ = address.assign(path) ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (fd_ >= 0 && (bind(fd_, address.get(), address.size()) != 0 || listen(fd_, 5) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ForeignSocket() {
        if (fd_ >= 0) close(fd_);
    }
    ForeignSocket(const ForeignSocket&) = delete;
    ForeignSocket& operator=(const ForeignSocket&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileId file_id(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_mtim};
}

// The second daemon shares the first one's board, socket and state file;
// its output goes to a directory of its own.
TEST(SecondDaemon, LeavesARunningDaemonAloneAndReplacesADeadOnesSocket) {
    for (const bool first_alive : {true, false}) {
        SCOPED_TRACE(first_alive ? "first daemon running" : "first daemon killed");
        tt::ScopedTempDir dir;
        tt::Daemon first(dir);
        tt::write_file(first.state_path(), "a");
        first.start();
        ASSERT_TRUE(first.wait_ready());
        if (!first_alive) {
            first.signal(SIGKILL);
            first.wait_exit();
            ASSERT_TRUE(tt::file_exists(first.socket_path()));
        }
        const size_t relay_writes = first.board().relay_writes().size();
        const FileId socket_before = file_id(first.socket_path());
        const FileId state_before = file_id(first.state_path());

        tt::ScopedTempDir second_dir;
        tt::Daemon second(second_dir);
        second.env = first.env;
        second.start();
        if (first_alive) {
            const tt::ProcessResult r = second.wait_exit();
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err,
                      "A daemon already serves the control socket " + first.socket_path() + "\n");
            EXPECT_EQ(first.board().relay_writes().size(), relay_writes);
            EXPECT_EQ(file_id(first.socket_path()), socket_before);
            EXPECT_EQ(file_id(first.state_path()), state_before);
            EXPECT_EQ(tt::read_file(first.state_path()), "a");
            EXPECT_EQ(tt::request(first.socket_path(), "GET_VOLUME"), "10");
            first.signal(SIGTERM);
            EXPECT_EQ(first.wait_exit().exit_status, 0);
        } else {
            ASSERT_TRUE(second.wait_ready());
            EXPECT_EQ(tt::request(second.socket_path(), "GET_VOLUME"), "10");
            EXPECT_EQ(second.err().find("binding socket"), std::string::npos) << second.err();
            second.signal(SIGTERM);
            EXPECT_EQ(second.wait_exit().exit_status, 0);
        }
    }
}

// A socket file this user may not connect to may be another user's live
// one: the daemon cannot tell, and touches nothing.
TEST(SecondDaemon, SocketItMayNotProbeIsLeftAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    tt::ScopedTempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    tt::Daemon daemon(dir);
    ForeignSocket root_socket(daemon.socket_path());
    ASSERT_TRUE(root_socket.ok());
    ASSERT_EQ(chmod(daemon.socket_path().c_str(), 0700), 0);
    ASSERT_EQ(chown(daemon.board().dir().c_str(), kNobody, kNobody), 0);
    daemon.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    daemon.start();
    const tt::ProcessResult r = daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Cannot tell whether a daemon serves the control socket " +
                         daemon.socket_path() + ": Permission denied\n");
    EXPECT_TRUE(tt::file_exists(daemon.socket_path()));
    EXPECT_FALSE(tt::file_exists(daemon.board().dir() + "/relay.log"));
    EXPECT_FALSE(tt::file_exists(daemon.state_path()));
}

// At shut-down the file at the socket path is not this daemon's: it made
// none (no board), or its own was replaced while it ran.
TEST(ControlSocketOwner, SocketOfAnotherIsNeverRemoved) {
    for (const bool board_fails : {true, false}) {
        SCOPED_TRACE(board_fails ? "no socket of its own" : "its socket replaced");
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        daemon.board().set_fault("fail-setup", board_fails);
        daemon.start();
        if (board_fails) {
            ASSERT_TRUE(daemon.board().wait_for_isr());
        } else {
            ASSERT_TRUE(daemon.wait_ready());
            ASSERT_EQ(unlink(daemon.socket_path().c_str()), 0);
        }
        ForeignSocket other(daemon.socket_path());
        ASSERT_TRUE(other.ok());
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit().exit_status, 0);
        EXPECT_TRUE(tt::file_exists(daemon.socket_path()));
    }
}

}  // namespace
