// A lircd that is hung (stopped) with a full backlog when the daemon
// connects to it again: neither the event loop nor a button press waits for
// it, and once it goes on both connections work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unix_address.h"
#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

std::string entry(const std::string& button, const std::string& config) {
    return "begin\n  prog = tessvold\n  button = " + button + "\n  config = " + config + "\nend\n";
}

// Connections queued on a listening socket that nobody accepts.
class Backlog {
  public:
    explicit Backlog(std::string path) : path_(std::move(path)) {}
    ~Backlog() {
        for (int fd : fds_) close(fd);
    }
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    // Queues connections until `most` are queued or one is refused (EAGAIN:
    // the backlog is full). The number queued.
    size_t fill(size_t most = SIZE_MAX) {
        while (fds_.size() < most) {
            UnixAddress address;
            if (!address.assign(path_)) break;
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (connect(fd, address.get(), address.size()) != 0) {
                close(fd);
                break;
            }
            fds_.push_back(fd);
        }
        return fds_.size();
    }

  private:
    std::string path_;
    std::vector<int> fds_;
};

// Stopped from construction until go_on or destruction.
class Stopped {
  public:
    explicit Stopped(pid_t pid) : pid_(pid) {
        kill(pid_, SIGSTOP);
        // The stop takes effect a little later; the process must not accept
        // anything more once it is there.
        const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
        tt::wait_until([&] {
            const std::string text = tt::read_file(stat);
            const size_t paren = text.rfind(')');
            return paren != std::string::npos && text.compare(paren, 3, ") T") == 0;
        });
    }
    ~Stopped() { go_on(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void go_on() {
        if (pid_ > 0) kill(pid_, SIGCONT);
        pid_ = -1;
    }

  private:
    pid_t pid_;
};

struct HungCase {
    const char* name;
    bool one_slot_left;  // else full
};

void PrintTo(const HungCase& c, std::ostream* os) {
    *os << c.name;
}

// One slot left: the daemon's key connection takes it (the command
// connection then finds the backlog full). Full: the key connection is
// refused until lircd goes on.
const HungCase kHung[] = {{"OneSlotLeft", true}, {"Full", false}};

class LircdHung : public testing::TestWithParam<HungCase> {};

TEST_P(LircdHung, LoopAndButtonsDoNotWait) {
    const HungCase& c = GetParam();
    tt::LircSession s;
    s.write_lircrc(tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc") +
                   entry("BUTTON1", "hardware_control") + entry("BUTTON4", "KEY_VOLUMEUP"));
    ASSERT_TRUE(s.start()) << s.daemon.err();

    // The new lircd is hung before the daemon can find it: it appears under
    // the daemon's lircd path only once stopped and filled.
    ASSERT_EQ(mkdir(s.dir.file("new").c_str(), 0755), 0);
    tt::Lircd hung(s.dir.file("new"), tt::sample_lircd_conf());
    ASSERT_TRUE(hung.start());
    // lircd accepts in order: once a command has its answer, no connection
    // made before it still waits in the backlog.
    ASSERT_TRUE(hung.press("KEY_PLAY"));
    size_t capacity = 0;  // connections a stopped lircd queues
    Backlog clients(hung.socket_path());
    {
        Stopped stopped(hung.pid());
        capacity = clients.fill();
        ASSERT_GT(capacity, 1u);
    }
    ASSERT_TRUE(hung.press("KEY_PLAY"));

    s.lircd.kill();
    ASSERT_TRUE(s.daemon.wait_for_err("lost the connection to lircd")) << s.daemon.err();
    Stopped stopped(hung.pid());
    Backlog backlog(hung.socket_path());
    backlog.fill(c.one_slot_left ? capacity - 1 : SIZE_MAX);
    ASSERT_EQ(rename(hung.socket_path().c_str(), s.daemon.lircd_socket_path().c_str()), 0);

    if (c.one_slot_left) {
        ASSERT_TRUE(s.daemon.wait_for_err("connected to lircd again")) << s.daemon.err();
    } else {
        std::this_thread::sleep_for(4500ms);  // two tries at reconnecting
    }
    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "31");
    s.daemon.board().press(0xfe);
    EXPECT_TRUE(s.daemon.wait_for_err(
        "tessvold: could not send packet\ntessvold: Resource temporarily unavailable\n"))
        << s.daemon.err();
    s.daemon.board().press(0xf7);
    EXPECT_TRUE(tt::wait_until([&] {
        return tt::request(s.daemon.socket_path(), "GET_MUTE") == "1";
    })) << s.daemon.err();

    stopped.go_on();
    // Full: the reconnection is made only now. One slot left: it was made
    // before, but lircd takes it, and the whole backlog, only now. A key
    // lircd sends that the daemon acts on shows both: the press below then
    // finds room at once.
    ASSERT_TRUE(s.daemon.wait_for_err("connected to lircd again")) << s.daemon.err();
    // (Through the first lircd's path, where the hung one now listens.)
    ASSERT_TRUE(s.sync()) << s.daemon.err();
    s.daemon.board().press(0xfe);
    EXPECT_TRUE(tt::wait_until([&] {
        return tt::request(s.daemon.socket_path(), "GET_VOLUME") == "32";
    })) << s.daemon.err();

    s.daemon.signal(SIGTERM);
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Lirc, LircdHung, testing::ValuesIn(kHung),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
