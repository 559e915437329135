/*
 * Runs a real lircd as a child process, feeds it simulated key presses and pairs it with the
 * daemon under test. A LircSession needs write_lircrc() first, then start(), which brings up lircd
 * before the daemon and notes how many relay bytes start-up wrote. Keys then go in through irsend
 * or straight over the socket, and sync() marks the point up to which the daemon has handled them,
 * after which relay_since_start() can be compared. FullBacklog stands apart: it occupies a socket
 * path with a listener that accepts nobody.
 */
#include "lircd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/unix_address.h"

namespace tt {

namespace {

using Clock = std::chrono::steady_clock;

// Reaps pid; SIGKILL once the time is up, so a stuck child cannot hang a test.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // The raw wait status, for the caller to decode with WIFEXITED; -1 stands for a failed
        // wait or a forced kill, which is why simulate() tests for status >= 0 first.
        if (r == pid) return status;
        if (r < 0) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One attempt without retries; the caller owns the returned descriptor, and -1 covers every
// failure.
int connect_to(const std::string& path) {
    UnixAddress address;
    if (!address.assign(path)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, address.get(), address.size()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Lircd::Lircd(std::string dir, const std::string& lircd_conf)
    : dir_(std::move(dir)), conf_path_(dir_ + "/lircd.conf"), socket_path_(dir_ + "/lircd") {
    std::ofstream(conf_path_) << lircd_conf;
}

Lircd::~Lircd() {
    stop();
}

bool Lircd::start(std::chrono::milliseconds timeout) {
    if (running()) return true;
    // --options-file: the system's lirc_options.conf must not pick the
    // driver or the socket.
    pid_ = spawn_background(
        {"lircd", "--options-file=/dev/null", "--nodaemon", "--allow-simulate", "--driver=file",
         "--device=/dev/null", "--output=" + socket_path_, "--pidfile=" + dir_ + "/lircd.pid",
         "--logfile=" + dir_ + "/lircd.log", conf_path_},
        dir_ + "/lircd.out");
    if (pid_ < 0) return false;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status;
        // A lircd that exits during start-up ends the wait at once instead of using up the
        // time-out. This call has reaped it, so pid_ is cleared to keep stop() from signalling a
        // pid that is no longer ours.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        const int fd = connect_to(socket_path_);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    return false;
}

void Lircd::stop() {
    // With no child there is nothing to do, so the destructor may call this after an explicit
    // stop() or kill(); in that case a socket file left by kill() stays too.
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
    unlink(socket_path_.c_str());
}

void Lircd::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
}

bool Lircd::running() const {
    if (pid_ < 0) return false;
    // WNOWAIT: a dead lircd stays a zombie, so its pid is not reused before
    // stop() or kill() reaps it.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid also returns 0 when the child has not ended, and si_pid then keeps the
    // zero set above; an ended child puts its pid there.
    return info.si_pid == 0;
}

bool Lircd::simulate(const std::string& code, const std::string& key, const std::string& remote,
                     int repeat) const {
    char rep[8];
    // Two hex digits from the low byte: a repeat of 10 becomes "0a", and 256 wraps to "00".
    std::snprintf(rep, sizeof rep, "%02x", repeat & 0xff);
    const pid_t pid = spawn_background(
        {"irsend", "-d", socket_path_, "SIMULATE", code + " " + rep + " " + key + " " + remote},
        dir_ + "/irsend.out");
    if (pid < 0) return false;
    const int status = reap(pid, std::chrono::seconds(10));
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Lircd::simulate_raw(const std::string& lines) const {
    const int fd = connect_to(socket_path_);
    if (fd < 0) return false;
    // Each newline ends one command, so three lines from simulate_line() mean waiting for three
    // reply blocks.
    const size_t commands = count_occurrences(lines, "\n");
    bool ok = write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    // Read every reply block, so lircd has handled all lines before the
    // caller looks for their effect. Key events broadcast to this
    // connection come in between.
    std::string replies;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (ok && count_occurrences(replies, "\nEND\n") < commands && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The short poll brings the loop back to its deadline check at least every 100 ms while
        // lircd is silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        replies.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Every command must have been accepted; one refused line, an early end of stream or the
    // deadline makes the count fall short.
    return ok && count_occurrences(replies, "\nSUCCESS\n") == commands;
}

std::string sample_lircd_conf(const std::string& name) {
    return "begin remote\n"
           "  name  " +
           name +
           "\n"
           "  bits  16\n"
           "  flags SPACE_ENC|CONST_LENGTH\n"
           "  eps   30\n"
           "  aeps  100\n"
           "  header 9000 4500\n"
           "  one   560 1690\n"
           "  zero  560 560\n"
           "  ptrail 560\n"
           "  pre_data_bits 16\n"
           "  pre_data 0x1\n"
           "  gap   108000\n"
           "  begin codes\n"
           "    KEY_VOLUMEUP   0x2\n"
           "    KEY_VOLUMEDOWN 0x3\n"
           "    KEY_MUTE       0x4\n"
           "    KEY_PLAY       0x5\n"
           "    KEY_1          0x6\n"
           "  end codes\n"
           "end remote\n";
}

std::string sample_code(const std::string& key) {
    static const struct {
        const char* key;
        unsigned code;
    } codes[] = {
        {"KEY_VOLUMEUP", 2}, {"KEY_VOLUMEDOWN", 3}, {"KEY_MUTE", 4}, {"KEY_PLAY", 5}, {"KEY_1", 6}};
    unsigned code = 0;
    for (const auto& c : codes) {
        if (key == c.key) code = c.code;
    }
    char text[20];
    // The 16 pre_data bits, value 0x1, sit above the 16 code bits: KEY_MUTE gives 0x10000 | 4,
    // printed as "0000000000010004". The values in the table must match those in
    // sample_lircd_conf().
    std::snprintf(text, sizeof text, "%016x", 0x10000u | code);
    return text;
}

std::string simulate_line(const std::string& key, const std::string& remote) {
    return "SIMULATE " + sample_code(key) + " 00 " + key + " " + remote + "\n";
}

bool Lircd::press(const std::string& key, const std::string& remote) const {
    return simulate(sample_code(key), key, remote);
}

// dir is declared first because both other members are built from it; destruction runs in reverse,
// so the daemon and then lircd end before their directory is removed.
LircSession::LircSession()
    : lircd(dir.path(), sample_lircd_conf("demo") + sample_lircd_conf("KEY_MUTE_box")),
      daemon(dir) {}

void LircSession::write_lircrc(const std::string& text, const std::string& prog) {
    std::string out = text +
                      "begin\n"
                      "  prog = " +
                      prog +
                      "\n"
                      "  button = KEY_SYNC\n"
                      "  config = echo >> @DIR@/synced\n"
                      "end\n";
    // Runs after the KEY_SYNC entry is appended, so the placeholder in that entry is filled in as
    // well as those in the caller's text.
    for (size_t at; (at = out.find("@DIR@")) != std::string::npos;) out.replace(at, 5, dir.path());
    write_file(lircrc_path(), out);
}

bool LircSession::start(const std::vector<std::string>& options) {
    if (!lircd.start()) return false;
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-c", lircd.conf_path(), lircrc_path()});
    daemon.start(args);
    if (!daemon.wait_ready()) return false;
    // Taken only once the daemon is ready, so that relay_since_start() can leave out what start-up
    // wrote.
    startup_relay = daemon.board().relay_bytes().size();
    return true;
}

bool LircSession::sync() {
    // The file is never emptied, so the target grows with each call: the third sync() waits for
    // three lines, and lines from earlier calls cannot satisfy it.
    const size_t want = static_cast<size_t>(++syncs_);
    if (!lircd.press("KEY_SYNC")) return false;
    return wait_until([&] {
        const std::string text = read_file(dir.file("synced"));
        return count_occurrences(text, "\n") >= want;
    });
}

std::vector<uint8_t> LircSession::relay_since_start() {
    std::vector<uint8_t> bytes = daemon.board().relay_bytes();
    // The min keeps the erase within the vector should fewer bytes be read now than were counted
    // at start-up.
    bytes.erase(bytes.begin(),
                bytes.begin() + static_cast<long>(std::min(startup_relay, bytes.size())));
    return bytes;
}

FullBacklog::FullBacklog(const std::string& path) {
    UnixAddress address;
    if (!address.assign(path)) return;
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, address.get(), address.size()) != 0 ||
        listen(listener_, 0) != 0) {
        return;
    }
    for (;;) {
        // Non-blocking, because a blocking connect would hang here as soon as the queue is full;
        // the connections that fit are kept open in queued_ until the destructor.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (connect(fd, address.get(), address.size()) != 0) {
            close(fd);
            full_ = errno == EAGAIN;
            return;
        }
        queued_.push_back(fd);
    }
}

FullBacklog::~FullBacklog() {
    for (int fd : queued_) close(fd);
    if (listener_ >= 0) close(listener_);
}

}  // namespace tt
