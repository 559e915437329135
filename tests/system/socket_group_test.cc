// TESSVOLD_SOCKET_GROUP: the control socket belongs to that group with
// mode 0660, so its members (MPD as user mpd, in group audio) may use it
// and nobody else may, as unprivileged users under setpriv show.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr uid_t kNobody = 65534;

// tessctl -c GET_VOLUME as the user nobody, with the given groups beside
// nobody's own; its copy in dir.
tt::ProcessResult get_volume_as_nobody(const tt::ScopedTempDir& dir, const std::string& socket,
                                       const std::string& groups) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534"};
    argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    argv.insert(argv.end(), {tt::copy_for_others(dir.path(), TESSCTL_BIN), "-c", "GET_VOLUME"});
    return tt::run_program(argv, {{"TESSVOLD_SOCKET", socket}});
}

class SocketGroupTest : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
        const group* g = getgrnam("audio");
        if (g == nullptr) GTEST_SKIP() << "no group audio on this machine";
        audio = g->gr_gid;
        // Others may reach the socket in the directory; the mode decides.
        ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    }

    tt::ScopedTempDir dir;
    gid_t audio = 0;
};

TEST_F(SocketGroupTest, MembersConnectOthersAreRefused) {
    tt::Daemon d(dir);
    d.env.push_back({"TESSVOLD_SOCKET_GROUP", "audio"});
    d.start();
    ASSERT_TRUE(d.wait_ready()) << d.err();

    struct stat st;
    ASSERT_EQ(stat(d.socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, audio);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    const tt::ProcessResult member =
        get_volume_as_nobody(dir, d.socket_path(), std::to_string(audio));
    EXPECT_EQ(member.out, "31\n") << member.err;
    const tt::ProcessResult other = get_volume_as_nobody(dir, d.socket_path(), "");
    EXPECT_EQ(other.out, "");
    EXPECT_NE(other.err.find("Permission denied"), std::string::npos) << other.err;

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit().exit_status, 0);
}

// A daemon that may not give its socket the group makes none rather than
// one open to the wrong users, says why and stops.
TEST_F(SocketGroupTest, GroupItMayNotGiveLeavesNoSocket) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    tt::Daemon d(dir);
    ASSERT_EQ(chown(d.board().dir().c_str(), kNobody, kNobody), 0);
    d.env.push_back({"TESSVOLD_SOCKET_GROUP", "audio"});
    d.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    d.start();
    // A socket it cannot serve as asked: the daemon stops.
    const tt::ProcessResult r = d.wait_exit();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("setting the socket's group: Operation not permitted\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Cannot serve the control socket " + d.socket_path() + ": stopping\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(tt::file_exists(d.socket_path()));
}

}  // namespace
