// LIRC's start-up steps against files and a lircd that never end: a
// lircd.conf or lircrc that includes a FIFO nobody writes or /dev/zero, a
// lircd whose backlog is full. Each step is bounded, a stop signal ends it
// and the daemon at once (for the lircd that waits, daemon_lifecycle_test
// sends every stop signal), and the child that reads lircd.conf holds none
// of the daemon's descriptors and ends with it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

std::string sample_lircrc() {
    return tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc");
}

// What descriptors 3 and up of pid lead to.
std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) < 3) continue;
        char target[256] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0) {
            found.push_back(target);
        }
    }
    closedir(d);
    return found;
}

// Ended, or a zombie (the tests may be the orphans' reaper; then reaped).
bool gone(pid_t pid) {
    const std::string stat = tt::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return true;
    if (stat.compare(paren, 3, ") Z") != 0) return false;
    waitpid(pid, nullptr, WNOHANG);
    return true;
}

struct Endless {
    const char* name;
    bool in_lircd_conf;   // else in the lircrc
    const char* include;  // @DIR@ is the test's directory
};

void PrintTo(const Endless& c, std::ostream* os) {
    *os << c.name;
}

const Endless kEndless[] = {
    {"LircdConfIncludesAFifo", true, "@DIR@/fifo"},
    {"LircdConfIncludesDevZero", true, "/dev/zero"},
    {"LircrcIncludesAFifo", false, "@DIR@/fifo"},
    {"LircrcIncludesDevZero", false, "/dev/zero"},
};

class EndlessStartUp : public testing::TestWithParam<Endless> {
  protected:
    // Starts the daemon against the file; the child that reads it, once it
    // holds it. (Other children come and go before it: the lircrc is read
    // after lircd.conf. And fresh from fork, a child still has the daemon's
    // descriptors until it closes them.)
    pid_t start_reading(tt::LircSession& s) {
        const Endless& c = GetParam();
        const std::string fifo = s.dir.file("fifo");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // A FIFO opens once it has a writer: this one, which never writes.
        writer_.reset(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(writer_);
        std::string include = c.include;
        if (include.rfind("@DIR@", 0) == 0) include.replace(0, 5, s.dir.path());
        const std::string line = "include \"" + include + "\"\n";
        if (!s.lircd.start()) return -1;
        std::string conf = s.lircd.conf_path();
        if (c.in_lircd_conf) {
            conf = s.dir.file("endless.conf");
            tt::write_file(conf, line);
        }
        tt::write_file(s.lircrc_path(), sample_lircrc() + (c.in_lircd_conf ? "" : line));
        // What /proc shows for it.
        if (char* real = realpath(include.c_str(), nullptr)) {
            include = real;
            std::free(real);
        }
        s.daemon.start({"-c", conf, s.lircrc_path()});
        pid_t child = -1;
        EXPECT_TRUE(tt::wait_until([&] {
            for (const pid_t candidate : s.daemon.children()) {
                const std::vector<std::string> held = descriptors(candidate);
                if (std::find(held.begin(), held.end(), include) != held.end()) child = candidate;
            }
            return child > 0;
        })) << "no child reads " << include << "\n" << s.daemon.err();
        return child;
    }

  private:
    unique_fd writer_;
};

TEST_P(EndlessStartUp, StopSignalEndsItAtOnce) {
    tt::LircSession s;
    const pid_t child = start_reading(s);
    ASSERT_GT(child, 0);
    s.daemon.signal(SIGTERM);
    // Status 0: the stop ended it, not the limit (status 1).
    const tt::ProcessResult r = s.daemon.wait_exit(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(tt::file_exists(s.daemon.socket_path()));
    EXPECT_TRUE(tt::wait_until([&] { return gone(child); }));
}

// The child holds the file it reads and its pipe to the daemon, nothing of
// the daemon's own (its control socket, lircd's connection); killed with
// the daemon, it goes too, and the next daemon takes the socket.
TEST_P(EndlessStartUp, ChildHoldsNothingOfTheDaemonsAndEndsWithIt) {
    tt::LircSession s;
    const pid_t child = start_reading(s);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(tt::wait_until([&] { return tt::file_exists(s.daemon.socket_path()); }));
    for (const std::string& target : descriptors(child)) {
        EXPECT_EQ(target.rfind("socket:", 0), std::string::npos) << target;
    }
    s.daemon.signal(SIGKILL);
    s.daemon.wait_exit();
    EXPECT_TRUE(tt::wait_until([&] { return gone(child); })) << "the child lives on";

    tt::Daemon next(s.dir);
    next.start();
    ASSERT_TRUE(next.wait_ready()) << next.err();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit().exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Lirc, EndlessStartUp, testing::ValuesIn(kEndless),
                         [](const auto& info) { return std::string(info.param.name); });

// The limits themselves: an endless lircd.conf read ends the daemon with
// status 1 and says why.
TEST(EndlessStartUpLimit, LircdConfOfDevZeroEndsWithStatusOne) {
    tt::LircSession s;
    ASSERT_TRUE(s.lircd.start());
    tt::write_file(s.lircrc_path(), sample_lircrc());
    s.daemon.start({"-c", "/dev/zero", s.lircrc_path()});
    const tt::ProcessResult r = s.daemon.wait_exit(20s);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("tessvold: /dev/zero not read within 5000 ms\n"
                         "Failed to read Remote configuration\n"),
              std::string::npos)
        << r.err;
}

TEST(LircrcDirectory, IsRefusedWithAClearMessage) {
    tt::LircSession s;
    ASSERT_TRUE(s.lircd.start());
    ASSERT_EQ(mkdir(s.lircrc_path().c_str(), 0755), 0);
    s.daemon.start({"-c", s.lircd.conf_path(), s.lircrc_path()});
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("tessvold: the lircrc " + s.lircrc_path() + " is a directory\n"),
              std::string::npos)
        << r.err;
}

TEST(FirstLircdConnection, FullBacklogEndsWithStatusOneAfterTheLimit) {
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    tt::FullBacklog lircd(daemon.lircd_socket_path());
    ASSERT_TRUE(lircd.full());
    tt::write_file(dir.file("lircrc"), sample_lircrc());
    tt::write_file(dir.file("lircd.conf"), tt::sample_lircd_conf());
    daemon.start({"-c", dir.file("lircd.conf"), dir.file("lircrc")});
    const tt::ProcessResult r = daemon.wait_exit(20s);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("Failed to Initialize lirc\n"
                         "tessvold: lircd did not take the connection within 3000 ms\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
