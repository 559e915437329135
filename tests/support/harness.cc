/*
 * Runs programs and a daemon for tests and watches them from outside. Children start through one
 * spawn helper and are collected by one reap helper with a deadline, so a program that hangs is
 * killed and reported instead of stalling the test. Daemon joins a directory, a simulated board
 * and an environment: a test constructs it, may change env, starts it, waits until it is ready,
 * and ends it with wait_exit or the destructor. Board state, output and process facts are read
 * from files and /proc, while ControlClient and Watcher talk to the daemon over its Unix socket.
 */
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "common/unix_address.h"
#include "common/unix_connect.h"

extern char** environ;

namespace tt {

namespace {

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Returns 0 even when the removal fails, since any other value would stop nftw and leave the rest
// of the tree.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    ::remove(path);
    return 0;
}

// Ends with a newline: the writer appends whole lines with one write each.
std::vector<std::string> whole_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last newline is left out: "a\nb" gives only "a".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// The test's environment with env laid over it, as execve wants it.
std::vector<std::string> merged_environment(const Env& env) {
    // The map holds one value per name, so an entry of env replaces the inherited one instead of
    // standing beside it.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) vars[name] = value;
    // ThreadSanitizer waits a second at every exit by default; tests stop
    // hundreds of daemons.
    std::string& tsan = vars["TSAN_OPTIONS"];
    // Options already set are kept: "halt_on_error=1" becomes "halt_on_error=1:atexit_sleep_ms=0".
    if (tsan.find("atexit_sleep_ms") == std::string::npos) {
        tsan += (tsan.empty() ? "" : ":") + std::string("atexit_sleep_ms=0");
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into strings, which must outlive the result and stay unchanged. The null at
// the end marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv[0] with stdin on /dev/null and stdout and stderr on the given
// descriptors; the child gets no other descriptor of ours and a default
// signal state, whatever the test process has set.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int out_fd, int err_fd) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = merged_environment(env);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_envs = c_strings(envs);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    // This must follow the two dup2 actions: out_fd and err_fd are normally above 2 and have to be
    // open still when they are copied.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set take effect only with these flags. Blocked and ignored signals
    // would otherwise pass through exec into the child.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_envs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns its error instead of setting errno, which errno_text reads.
        errno = rc;
        throw std::runtime_error(errno_text("spawning " + argv[0]));
    }
    return pid;
}

// Not our child (reaped elsewhere, or an orphan without us as its
// reaper): gone, but with no status to tell.
constexpr int kNoStatus = -1;

// Fills in at most one of the two fields. On Linux a raw status of 256 is exit status 1, and 9 is
// death by signal 9; kNoStatus leaves both untouched.
void record_status(ProcessResult& r, int status) {
    if (status == kNoStatus) return;
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
}

// Reaps pid within the time-out; false when it is still running then.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A pidfd wakes us at the exit; without one, poll the status.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // The status is looked at before the clock, so a child that is already dead is reaped even
        // with a time-out of 0.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            status = kNoStatus;
            // waitpid also fails for a process that is not our child. Signal 0 sends nothing and
            // only tells whether the process exists; while it does, the loop goes on, and waitpid
            // can succeed later if the process becomes our child.
            if (::kill(pid, 0) != 0) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // The wait is cut to one second at most, which also keeps a long time-out within
            // poll's int; the loop then looks again.
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return true;
}

// Reads by explicit offset from 0, because the child shares our file offset and its writes have
// moved it to the end.
std::string read_fd(int fd) {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Gives what follows the colon, leading blanks included, which strtol skips. The result is empty
// when the process has gone or has no such field.
std::string proc_field(pid_t pid, const std::string& key) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// A connected stream socket to path, or -1. A full backlog (a daemon that
// does not accept) would block a plain connect for ever: tried again until
// the time-out instead.
int connect_to(const std::string& path, std::chrono::milliseconds timeout) {
    UnixAddress address;
    if (!address.assign(path)) return -1;
    const int fd = connect_unix(address, Deadline::after_ms(timeout.count()));
    if (fd < 0) return -1;
    // Blocking from here on, as a plain client's socket is.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The last entry of a name wins, as in merged_environment, so start() sees the value the daemon
// gets. The pointer is good only while env is unchanged.
const char* value_of(const Env& env, const std::string& name) {
    const char* found = nullptr;
    for (const auto& [n, v] : env) {
        if (n == name) found = v.c_str();
    }
    return found;
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/tt.XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
    path_ = templ;
}

ScopedTempDir::~ScopedTempDir() {
    // FTW_DEPTH visits a directory after its contents, when it is empty and can be removed.
    // FTW_PHYS does not follow symbolic links, so what they point to outside the tree stays.
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened reads as empty, which lets the waiting helpers look for files that
// do not exist yet. Reading to the end rather than by size also suits /proc, whose files report a
// size of 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream buffers, so a failed write may show only at the flush; a failed open is caught
    // here too.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\0') {
            out += "\\0";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    // The cut applies to the escaped text but the count is of the original: 50 newlines escape to
    // 100 characters, and the result is the first 20 of them followed by "...(50 bytes)".
    return out.size() > 40 ? out.substr(0, 40) + "...(" + std::to_string(text.size()) + " bytes)"
                           : out;
}

// Index 7 with the text "a b" gives "07_a_b". The index keeps names apart when two texts turn into
// the same letters and underscores.
std::string case_name(size_t index, const std::string& text) {
    char number[8];
    std::snprintf(number, sizeof number, "%02zu_", index);
    std::string name = number;
    for (const char c : text.substr(0, 40)) {
        // isalnum is undefined for negative values, which a plain char may hold for bytes above
        // 127.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

size_t count_occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A shell is started because command -v is built into it; its exit status is 0 when the name is
// found.
bool on_path(const std::string& program) {
    return run_program({"sh", "-c", "command -v " + program}).exit_status == 0;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        // One last look after the deadline catches what came true during the final sleep.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(2ms);
    }
}

SimBoard::SimBoard(std::string dir) : dir_(std::move(dir)) {
    // A directory that exists already is taken as it is, since Daemon::start may build a board
    // again on the same path.
    if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error(errno_text("mkdir " + dir_));
    }
}

std::vector<RelayWrite> SimBoard::relay_writes() const {
    std::vector<RelayWrite> writes;
    for (const std::string& line : whole_lines(read_file(dir_ + "/relay.log"))) {
        unsigned long long ns = 0;
        unsigned byte = 0;
        // A line such as "1500 0f" gives ns 1500 and byte 15; a line without both numbers is
        // skipped.
        if (std::sscanf(line.c_str(), "%llu %x", &ns, &byte) == 2) {
            writes.push_back({ns, static_cast<uint8_t>(byte)});
        }
    }
    return writes;
}

std::vector<uint8_t> SimBoard::relay_bytes() const {
    std::vector<uint8_t> bytes;
    for (const RelayWrite& w : relay_writes()) bytes.push_back(w.byte);
    return bytes;
}

bool SimBoard::wait_for_relay_writes(size_t count, std::chrono::milliseconds timeout) const {
    // Counts from the start of the log, so writes made before the call are included.
    return wait_until([&] { return relay_writes().size() >= count; }, timeout);
}

void SimBoard::press(uint8_t port) const {
    // Non-blocking and without O_CREAT: no reader yet (or no FIFO) is the
    // test's fault and must not hang it or leave a plain file behind.
    const std::string path = dir_ + "/buttons";
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(errno_text("open " + path));
    char line[8];
    // Port 10 is sent as "0a\n". A write this short goes into a FIFO in one piece, so presses from
    // several writers do not mix.
    const int n = std::snprintf(line, sizeof line, "%02x\n", port);
    const ssize_t w = write(fd, line, static_cast<size_t>(n));
    ::close(fd);
    if (w != n) throw std::runtime_error(errno_text("write " + path));
}

// A fault is on while a file of its name exists in the board directory; the content is empty.
// Switching off a fault that is not set does nothing.
void SimBoard::set_fault(const std::string& name, bool on) const {
    const std::string path = dir_ + "/" + name;
    if (on) {
        write_file(path, "");
    } else {
        ::unlink(path.c_str());
    }
}

bool SimBoard::wait_for_isr(std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            const std::string text = read_file(dir_ + "/isr");
            // The closing newline shows that the writer has finished; an empty or half-written
            // file does not count yet.
            return !text.empty() && text.back() == '\n';
        },
        timeout);
}

ProcessResult run_program(const std::vector<std::string>& argv, const Env& env,
                          std::chrono::milliseconds timeout) {
    ProcessResult result;
    // Anonymous files: nothing to clean up, and no pipe to drain while waiting.
    const int out_fd = memfd_create("out", MFD_CLOEXEC);
    const int err_fd = memfd_create("err", MFD_CLOEXEC);
    if (out_fd < 0 || err_fd < 0) {
        // The message is built before the closes, which could change errno.
        const std::string text = errno_text("memfd_create");
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
        throw std::runtime_error(text);
    }
    pid_t pid = -1;
    try {
        pid = spawn(argv, env, out_fd, err_fd);
    } catch (...) {
        ::close(out_fd);
        ::close(err_fd);
        throw;
    }
    int status = 0;
    // A program killed here normally reports both timed_out and SIGKILL as its term_signal. The
    // second reap is bounded too, so even a process that cannot die at once does not hold the test
    // for ever.
    if (!reap(pid, timeout, status)) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        reap(pid, 10s, status);
    }
    record_status(result, status);
    result.out = read_fd(out_fd);
    result.err = read_fd(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return result;
}

// Both output streams are appended to one file, and failure gives -1 instead of an exception. The
// caller owns the pid and has to reap it, for example with reap_or_kill.
pid_t spawn_background(const std::vector<std::string>& argv, const std::string& output,
                       const Env& env) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    pid_t pid = -1;
    try {
        pid = spawn(argv, env, fd, fd);
    } catch (const std::exception&) {
        pid = -1;
    }
    ::close(fd);
    return pid;
}

// False means that the time-out passed and SIGKILL was sent; status then normally tells of that
// signal and not of an exit of the program's own.
bool reap_or_kill(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    if (reap(pid, timeout, status)) return true;
    ::kill(pid, SIGKILL);
    reap(pid, 10s, status);
    return false;
}

std::string copy_for_others(const std::string& dir, const std::string& path) {
    namespace fs = std::filesystem;
    struct stat st;
    // Search permission is added for everyone and the other bits stay: the 0700 that mkdtemp gives
    // becomes 0711, which lets another user reach a known name without listing the directory. The
    // mask drops the file type bits from st_mode.
    if (stat(dir.c_str(), &st) != 0 || chmod(dir.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        throw std::runtime_error(errno_text("chmod " + dir));
    }
    const std::string bin = dir + "/bin";
    if (mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error(errno_text("mkdir " + bin));
    }
    // A copy made before stays: it may be running, or loaded by a program
    // that runs.
    std::string copy = bin + "/" + fs::path(path).filename().string();
    fs::copy_file(path, copy, fs::copy_options::skip_existing);
    // Sets 0755 outright, so the umask and the mode of the source do not matter.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

ProcessResult run_tessctl(const std::string& socket_path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{TESSCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {{"TESSVOLD_SOCKET", socket_path}});
}

Daemon::Daemon(const ScopedTempDir& dir)
    : dir_(dir.path()),
      socket_path_(dir.file("tess")),
      state_path_(dir.file("davuv.conf")),
      lircd_socket_path_(dir.file("lircd")),
      board_(dir.file("board")) {
    // These are only defaults: start() reads the entries back, so a test may change them up to
    // then.
    env = {
        {"TESSVOLD_BOARD", board_.board_env()},
        {"TESSVOLD_SOCKET", socket_path_},
        {"TESSVOLD_STATE_FILE", state_path_},
        {"LIRC_SOCKET_PATH", lircd_socket_path_},
    };
}

Daemon::~Daemon() {
    // The daemon is killed before the search for a detached child: its death hands the orphan to
    // this process, which start() made a reaper, and only then can the orphan be reaped here.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status;
        reap(pid_, 10s, status);
    }
    // A detached daemon the test did not follow.
    if (const pid_t stray = detached_child(); stray > 0) {
        ::kill(stray, SIGKILL);
        int status;
        reap(stray, 10s, status);
    }
}

void Daemon::start(const std::vector<std::string>& args) {
    // A second start is allowed once wait_exit has reaped the first run.
    if (pid_ > 0 && !reaped_) throw std::logic_error("daemon already started");
    // The test may have moved the paths.
    if (const char* v = value_of(env, "TESSVOLD_SOCKET")) socket_path_ = v;
    if (const char* v = value_of(env, "TESSVOLD_STATE_FILE")) state_path_ = v;
    if (const char* v = value_of(env, "LIRC_SOCKET_PATH")) lircd_socket_path_ = v;
    if (const char* v = value_of(env, "TESSVOLD_BOARD"); v && std::strncmp(v, "sim:", 4) == 0) {
        board_ = SimBoard(v + 4);
    }
    // With -d the daemon's own child outlives its parent; as the reaper of
    // orphans we can still wait for it and kill it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    // With a launcher, argv[0] is the launcher, so pid_ is its process and becomes the daemon's
    // only if it execs the daemon in place.
    std::vector<std::string> argv = launcher;
    // A launcher may run it as another user.
    argv.push_back(launcher.empty() ? TESSVOLD_BIN : copy_for_others(dir_, TESSVOLD_BIN));
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = dir_ + "/daemon.out";
    const std::string err_path = dir_ + "/daemon.err";
    // O_APPEND: a detached child and its parent share the files cleanly.
    const int out_fd =
        open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int err_fd =
        open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0) {
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
        throw std::runtime_error(errno_text("open daemon output"));
    }
    try {
        pid_ = spawn(argv, env, out_fd, err_fd);
    } catch (...) {
        ::close(out_fd);
        ::close(err_fd);
        throw;
    }
    // Cleared only after spawn has succeeded, so a start that throws can be tried again.
    reaped_ = false;
    ::close(out_fd);
    ::close(err_fd);
}

bool Daemon::wait_for_socket(std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            // wait_until does the repeating, so the attempt itself is given no time to wait. A
            // successful probe reaches the daemon as a client that connects and leaves without a
            // word.
            const int fd = connect_to(socket_path_, 0ms);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        },
        timeout);
}

bool Daemon::wait_ready(std::chrono::milliseconds timeout) const {
    // Both stages share one time-out: if the board takes 4 of 10 seconds, the socket gets the
    // other 6.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!board_.wait_for_isr(timeout)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return wait_for_socket(std::max(left, 1ms));
}

void Daemon::signal(int sig) const {
    // Once reaped, the pid may belong to an unrelated process, so nothing is sent.
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

ProcessResult Daemon::wait_exit(std::chrono::milliseconds timeout) {
    ProcessResult result;
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        if (!reap(pid_, timeout, status)) {
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
            reap(pid_, 10s, status);
        }
        // From here on the pid is no longer ours to signal or wait for; another call returns the
        // output again but no status.
        reaped_ = true;
        record_status(result, status);
    }
    result.out = out();
    result.err = err();
    return result;
}

bool Daemon::running() const {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    // WNOWAIT: look without reaping, so wait_exit still gets the status.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD && ::kill(pid_, 0) == 0;  // not our child
    }
    // With WNOHANG and no exit to report, waitid succeeds and leaves si_pid at 0.
    return info.si_pid == 0;
}

// Moves this object over to the detached child, so that signal, wait_exit and the /proc readers
// act on it from then on. If no child shows up in time the result is -1 and pid_ stays as it was.
pid_t Daemon::follow_detached(std::chrono::milliseconds timeout) {
    pid_t child = -1;
    wait_until([&] { return (child = detached_child()) > 0; }, timeout);
    if (child <= 0) return -1;
    // The parent has to be reaped before pid_ is overwritten, as nothing else here remembers it.
    // Its status is dropped.
    if (pid_ > 0 && !reaped_) {
        int status;
        reap(pid_, timeout, status);
    }
    pid_ = child;
    reaped_ = false;
    return child;
}

pid_t Daemon::detached_child() const {
    // Entries in /proc environ end with a null byte. Matching it too keeps a socket path
    // "/tmp/a/tess" from matching a process that uses "/tmp/a/tess2".
    const std::string mark = "TESSVOLD_SOCKET=" + socket_path_ + std::string(1, '\0');
    // The child's parent is the daemon while that lives, and this process once the child is
    // orphaned and handed to us.
    const std::string parents[] = {std::to_string(pid_), std::to_string(getpid())};
    pid_t found = -1;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* endp;
            const long pid = std::strtol(e->d_name, &endp, 10);
            // Skips the entries of /proc that are not processes, and the daemon itself, which
            // after follow_detached is a child of this process with the same socket.
            if (*endp != '\0' || pid <= 0 || pid == pid_) continue;
            const std::string ppid = proc_field(static_cast<pid_t>(pid), "PPid");
            const long parent = std::strtol(ppid.c_str(), nullptr, 10);
            if (std::to_string(parent) != parents[0] && std::to_string(parent) != parents[1]) {
                continue;
            }
            const std::string environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
            if (environ_text.find(mark) != std::string::npos) found = static_cast<pid_t>(pid);
        }
        closedir(d);
    }
    return found;
}

std::string Daemon::out() const {
    return read_file(dir_ + "/daemon.out");
}
std::string Daemon::err() const {
    return read_file(dir_ + "/daemon.err");
}

bool Daemon::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
    // Searches the output from the start of this run, so text printed before the call is found at
    // once.
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

bool Daemon::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

int Daemon::open_descriptors() const {
    int count = 0;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // Leaves out "." and "..", the only names there that start with a dot.
            if (e->d_name[0] != '.') ++count;
        }
        closedir(d);
        return count;
    }
    return -1;
}

long Daemon::resident_kib() const {
    const std::string v = proc_field(pid_, "VmRSS");
    // The field reads like "   5120 kB"; strtol skips the blanks and stops at the unit, giving
    // 5120.
    return v.empty() ? -1 : std::strtol(v.c_str(), nullptr, 10);
}

double Daemon::cpu_seconds() const {
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // The command name may hold spaces; the fields after it do not.
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first word read is field 3: "12 (a b) S
    // 1" leaves "S 1".
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) in >> field;
    in >> utime >> stime;
    // Both times are in clock ticks: at 100 ticks a second, 150 and 50 make 2.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> Daemon::children() const {
    std::vector<pid_t> found;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* endp;
            const long pid = std::strtol(e->d_name, &endp, 10);
            if (*endp != '\0' || pid <= 0) continue;
            const std::string ppid = proc_field(static_cast<pid_t>(pid), "PPid");
            // An empty field means the process ended between the listing and the read.
            if (!ppid.empty() && std::strtol(ppid.c_str(), nullptr, 10) == pid_) {
                found.push_back(static_cast<pid_t>(pid));
            }
        }
        closedir(d);
    }
    return found;
}

long thread_switches(pid_t pid, pid_t tid) {
    std::istringstream in(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status"));
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        // Matches both the voluntary and the nonvoluntary line, so 12 and 3 add up to 15. A thread
        // that has gone gives 0.
        if (line.find("ctxt_switches:") != std::string::npos) {
            total += std::strtol(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        }
    }
    return total;
}

long Daemon::main_thread_switches() const {
    // On Linux the main thread's id equals the process id.
    return thread_switches(pid_, pid_);
}

ControlClient::ControlClient(const std::string& socket_path)
    : socket_path_(socket_path), fd_(connect_to(socket_path, 10s)) {}

ControlClient::~ControlClient() {
    close();
}

bool ControlClient::send(const std::string& bytes) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // Never block for ever on a peer that stopped reading.
        pollfd p{fd_, POLLOUT, 0};
        // The 10 seconds apply to each wait, not to the whole: a peer that keeps reading slowly is
        // given as long as it needs.
        const int r = poll(&p, 1, 10000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n =
            ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// There are three outcomes: bytes as they arrived, up to 1024 and not cut at message borders; an
// empty string at end of stream or without a connection; and nullopt when nothing came in time.
std::optional<std::string> ControlClient::receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return "";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[1024];
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
        if (n == 0) return "";
        if (errno == EINTR || errno == EAGAIN) continue;
        // A peer that closed with our data unread resets: end of stream too.
        return "";
    }
}

std::string ControlClient::request(const std::string& command) {
    if (!send(command)) return "<no reply>";
    const std::optional<std::string> reply = receive();
    if (!reply) {
        // A reply that comes after the time-out would be taken for the answer to the next command,
        // so the old connection is dropped for a new one.
        close();
        fd_ = connect_to(socket_path_, 10s);
    }
    return reply && !reply->empty() ? *reply : "<no reply>";
}

void ControlClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // With -1 set, closing again, as the destructor does, has no effect.
    fd_ = -1;
}

std::string request(const std::string& socket_path, const std::string& command) {
    ControlClient client(socket_path);
    if (!client.connected()) return "<no connection>";
    return client.request(command);
}

Watcher::Watcher(const std::string& socket_path) : client_(socket_path) {
    // After a failed send the closed client reads as end of stream, so next() returns nullopt at
    // once instead of waiting.
    if (!client_.send("WATCH")) client_.close();
}

std::optional<std::string> Watcher::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines are handed out before the clock or the end of stream is looked at. If
        // "a\nb" arrives, this call returns "a" and "b" waits for its newline.
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (ended_) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const std::optional<std::string> text = client_.receive(left);
        if (!text) return std::nullopt;
        if (text->empty()) ended_ = true;
        pending_ += *text;
    }
}

// The result includes last when it came. On a time-out or end of stream it holds the lines so far,
// so a caller has to check its final element to tell the cases apart.
std::vector<std::string> Watcher::until(const std::string& last,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, a wait of 0 still lets next() hand out lines that are
        // already buffered.
        std::optional<std::string> line = next(std::max(left, 0ms));
        if (!line) return lines;
        lines.push_back(*line);
        if (*line == last) return lines;
    }
}

}  // namespace tt
