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
#include <vector>

#include "common/unix_address.h"
#include "harness.h"
#include "impostor.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;  // no name needed: setpriv takes the number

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

// A path every user may write, as /tmp: sticky and open to all; the board is
// the daemon's user's.
void share_like_tmp(const tt::ScopedTempDir& dir, tt::Daemon& daemon, uid_t daemon_user) {
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(chown(daemon.board().dir().c_str(), daemon_user, daemon_user), 0);
    if (daemon_user != 0) {
        const std::string id = std::to_string(daemon_user);
        daemon.launcher = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
}

// Someone else listens at the path before the daemon starts: root's or the
// daemon's own user's listener is a daemon; anyone else's is an impostor,
// whose path the daemon takes, where it may.
TEST(Impostor, ListenerFoundAtStartUp) {
    if (const std::string why = tt::impostor_unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        uid_t listener;
        uid_t daemon;
        bool serves;
        const char* err;  // %s: the socket path
    };
    const std::vector<Case> cases = {
        {"nobody before a root daemon", kNobody, 0, true,
         "The control socket %s is served by user nobody, not by a daemon: taking it over\n"},
        {"another user before nobody's daemon, in a sticky directory", kOtherUser, kNobody, false,
         "The control socket %s is served by user 65533, not by a daemon: taking it over\n"
         "Cannot take the control socket %s from user 65533: Operation not permitted\n"},
        {"root before nobody's daemon", 0, kNobody, false,
         "A daemon already serves the control socket %s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        tt::write_file(daemon.state_path(), "14");
        share_like_tmp(dir, daemon, c.daemon);
        tt::Impostor impostor(daemon.socket_path(), c.listener, dir.path());
        ASSERT_TRUE(impostor.listening()) << impostor.output();
        // The daemon's user may connect to root's socket.
        ASSERT_EQ(chmod(daemon.socket_path().c_str(), 0777), 0);
        ASSERT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), "SUCCESS");

        daemon.start();
        std::string want = c.err;
        for (size_t at; (at = want.find("%s")) != std::string::npos;) {
            want.replace(at, 2, daemon.socket_path());
        }
        if (!c.serves) {
            const tt::ProcessResult r = daemon.wait_exit();
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, want);
            EXPECT_FALSE(tt::file_exists(daemon.board().dir() + "/relay.log"));
            EXPECT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), "SUCCESS");
            continue;
        }
        ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
        EXPECT_EQ(daemon.err(), want);
        EXPECT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), "20");
        struct stat st;
        ASSERT_EQ(lstat(daemon.socket_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.daemon);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit().exit_status, 0);
        EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
    }
}

// The daemon listens first: an impostor cannot take a root daemon's path in
// a sticky directory, and the clients keep talking to the daemon.
TEST(Impostor, StartedAfterARootDaemonGetsNoPath) {
    if (const std::string why = tt::impostor_unavailable(); !why.empty()) GTEST_SKIP() << why;
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    tt::write_file(daemon.state_path(), "14");
    share_like_tmp(dir, daemon, 0);
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready());
    tt::Impostor impostor(daemon.socket_path(), kNobody, dir.path());
    EXPECT_TRUE(impostor.ended()) << "socat still runs";
    EXPECT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), "20");
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit().exit_status, 0);
    EXPECT_EQ(daemon.err(), "");
}

// tessctl speaks only to a server of root, of its own user or of the user
// TESSVOLD_DAEMON_USER names; anyone else is refused before a byte is sent.
TEST(Impostor, TessctlTalksOnlyToATrustedServer) {
    if (const std::string why = tt::impostor_unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        uid_t client;
        const char* daemon_user;  // TESSVOLD_DAEMON_USER; "" unset
        bool refused;
    };
    const std::vector<Case> cases = {
        {"root", 0, "", true},
        {"root, the daemon's user by name", 0, "nobody", false},
        {"root, the daemon's user by number", 0, "65534", false},
        {"root, another daemon's user", 0, "65533", true},
        {"the server's own user", kNobody, "", false},
        {"a third user", kOtherUser, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tt::ScopedTempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        const std::string path = dir.file("tess");
        tt::Impostor impostor(path, kNobody, dir.path());
        ASSERT_TRUE(impostor.listening()) << impostor.output();
        ASSERT_EQ(chmod(path.c_str(), 0777), 0);

        const std::string id = std::to_string(c.client);
        const tt::ProcessResult r =
            tt::run_program({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                             tt::copy_for_others(dir.path(), TESSCTL_BIN), "-c", "SET_VOLUME=10"},
                            {{"TESSVOLD_SOCKET", path}, {"TESSVOLD_DAEMON_USER", c.daemon_user}});
        if (c.refused) {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: " + path + " is served by user nobody, not by the daemon\n");
            EXPECT_EQ(impostor.received(), "");
        } else {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(r.out, "SUCCESS\n");
            EXPECT_TRUE(tt::wait_until([&] { return impostor.received() == "SET_VOLUME=10"; }))
                << impostor.received();
        }
    }
}

// A path that cannot be served: the daemon says why and stops, before the
// board where it can tell.
TEST(ControlSocketPath, ThatCannotBeServedStopsTheDaemon) {
    struct Case {
        const char* name;
        const char* path;                 // in the test's directory
        std::vector<const char*> report;  // lines of it; %s: the path
        bool board_touched;
    };
    const std::vector<Case> cases = {
        {"a directory", "tess", {"Cannot serve the control socket %s: Is a directory"}, false},
        {"a missing directory",
         "missing/tess",
         {"binding socket: No such file or directory",
          "Cannot serve the control socket %s: stopping"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        const std::string path = dir.file(c.path);
        if (std::string(c.path) == "tess") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        for (auto& [name, value] : daemon.env) {
            if (name == "TESSVOLD_SOCKET") value = path;
        }
        daemon.start();
        const tt::ProcessResult r = daemon.wait_exit();
        EXPECT_EQ(r.exit_status, 1);
        for (std::string line : c.report) {
            if (const size_t at = line.find("%s"); at != std::string::npos)
                line.replace(at, 2, path);
            EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << line << "\n" << r.err;
        }
        EXPECT_EQ(tt::file_exists(daemon.board().dir() + "/relay.log"), c.board_touched);
    }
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
