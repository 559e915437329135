// Saving the step as a user of its own: a state file that user owns in a
// directory of root's (as in /etc), a file with a second name, and the
// owner and mode of a file the save replaces.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "harness.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct Save {
    const char* name;
    bool daemon_as_nobody;
    uid_t dir_owner;  // the state file's directory, mode 0755
    uid_t file_owner;
    mode_t file_mode;
    bool second_link;
    bool saved;     // false: "Cannot save Volume", the old step stays
    bool replaced;  // a new file (atomic), else the same one rewritten
};

void PrintTo(const Save& s, std::ostream* os) {
    *os << s.name;
}

const Save kSaves[] = {
    // The daemon's umask (0002) must not open a private file.
    {"OwnDirectory", true, kNobody, kNobody, 0600, false, true, true},
    // As /etc: the directory is root's, the file the daemon user's.
    {"RootsDirectory", true, 0, kNobody, 0600, false, true, false},
    // Both names must show the new step.
    {"SecondHardLink", true, kNobody, kNobody, 0600, true, true, false},
    {"FileNotWritable", true, 0, 0, 0644, false, false, false},
    // Root replaces a file of another user's: it stays that user's.
    {"OtherUsersFileReplacedByRoot", false, 0, kNobody, 0640, false, true, true},
};

class StateFileOwner : public testing::TestWithParam<Save> {};

TEST_P(StateFileOwner, SaveKeepsOwnerModeAndLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    const Save& c = GetParam();
    tt::ScopedTempDir dir;
    // The daemon user makes its socket and board files here.
    ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNogroup), 0);
    tt::Daemon daemon(dir);
    ASSERT_EQ(chown(daemon.board().dir().c_str(), kNobody, kNogroup), 0);

    const std::string state_dir = dir.file("etc");
    ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(state_dir.c_str(), c.dir_owner, c.dir_owner == 0 ? 0 : kNogroup), 0);
    const std::string state = state_dir + "/davuv.conf";
    const std::string link_name = dir.file("davuv.conf.link");
    tt::write_file(state, "a");
    ASSERT_EQ(chown(state.c_str(), c.file_owner, c.file_owner == 0 ? 0 : kNogroup), 0);
    ASSERT_EQ(chmod(state.c_str(), c.file_mode), 0);
    if (c.second_link) {
        ASSERT_EQ(link(state.c_str(), link_name.c_str()), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(state.c_str(), &before), 0);

    daemon.env.emplace_back("TESSVOLD_STATE_FILE", state);
    if (c.daemon_as_nobody) {
        daemon.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const mode_t umask_before = umask(0002);
    daemon.start();
    umask(umask_before);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    ASSERT_EQ(tt::request(daemon.socket_path(), "SET_VOLUME=5"), "SUCCESS");
    daemon.signal(SIGTERM);
    const tt::ProcessResult r = daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, c.saved ? "" : "Cannot save Volume\n");

    EXPECT_EQ(tt::read_file(state), c.saved ? "5" : "a");
    if (c.second_link) {
        EXPECT_EQ(tt::read_file(link_name), "5");
    }
    struct stat after;
    ASSERT_EQ(stat(state.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(after.st_mode & 07777, c.file_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    // No temporary file left beside it.
    EXPECT_FALSE(tt::file_exists(state + ".new"));
}

INSTANTIATE_TEST_SUITE_P(Saves, StateFileOwner, testing::ValuesIn(kSaves),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
