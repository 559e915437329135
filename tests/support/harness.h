// Tools for system tests: each test gets a directory of its own, the real
// binaries run as child processes against the simulated board, and every
// wait has a generous time-out so that a fault fails a test instead of
// hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tt {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// A fresh directory under /tmp (kept short: a Unix socket path holds at
// most 107 bytes), removed with everything in it.
class ScopedTempDir {
  public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);  // "" when missing
// Context switches of one thread of a process, voluntary or not.
long thread_switches(pid_t pid, pid_t tid);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// The text with its zero bytes, tabs and line ends shown, cut to 40
// characters: for traces.
std::string printable(const std::string& text);
// A test name from a case's text: its letters and digits, other characters
// as _, after the row's number, which keeps names unique.
std::string case_name(size_t index, const std::string& text);

// How often what occurs in text, overlapping occurrences included.
size_t count_occurrences(const std::string& text, const std::string& what);

// Whether the shell finds program (a tool a test needs: socat, mpd...).
bool on_path(const std::string& program);

// Polls pred every few milliseconds until it holds or the time runs out;
// returns whether it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

struct RelayWrite {
    uint64_t ns;  // CLOCK_MONOTONIC
    uint8_t byte;
};

// The simulated board in a directory (TESSVOLD_BOARD=sim:DIR).
class SimBoard {
  public:
    explicit SimBoard(std::string dir);  // creates dir if needed
    const std::string& dir() const { return dir_; }
    std::string board_env() const { return "sim:" + dir_; }
    std::vector<RelayWrite> relay_writes() const;
    std::vector<uint8_t> relay_bytes() const;
    bool wait_for_relay_writes(size_t count, std::chrono::milliseconds timeout = 10s) const;
    // Writes the port value as a line to DIR/buttons (one falling edge).
    void press(uint8_t port) const;
    // fail-setup, fail-write, fail-read, fail-isr: present while on.
    void set_fault(const std::string& name, bool on) const;
    bool wait_for_isr(std::chrono::milliseconds timeout = 10s) const;  // DIR/isr written

  private:
    std::string dir_;
};

struct ProcessResult {
    int exit_status = -1;  // -1 when ended by a signal or not ended
    int term_signal = 0;   // the signal that ended it, 0 if none
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program to completion with stdin on /dev/null; env adds to or
// replaces the test's own environment. Killed at the time-out.
ProcessResult run_program(const std::vector<std::string>& argv, const Env& env = {},
                          std::chrono::milliseconds timeout = 30s);

// Starts a program in the background, stdin on /dev/null, stdout and
// stderr appended to `output`, with the same clean signal state and
// descriptors as run_program. Its pid, or -1.
pid_t spawn_background(const std::vector<std::string>& argv, const std::string& output,
                       const Env& env = {});

// Waits for the child pid to end; SIGKILL once the time-out has passed, and
// false then. status is its wait status, -1 when it was not ours to wait for.
bool reap_or_kill(pid_t pid, std::chrono::milliseconds timeout, int& status);

// A copy of `path` in DIR/bin, readable and runnable by everyone, with DIR
// made searchable: for programs and files another user needs, who may not
// reach the build tree (a checkout under a folder of mode 0700). Its path.
std::string copy_for_others(const std::string& dir, const std::string& path);

// tessctl with TESSVOLD_SOCKET=socket_path.
ProcessResult run_tessctl(const std::string& socket_path, const std::vector<std::string>& args);

// The daemon under test, in dir: TESSVOLD_BOARD=sim:DIR/board,
// TESSVOLD_SOCKET=DIR/tess, TESSVOLD_STATE_FILE=DIR/davuv.conf,
// LIRC_SOCKET_PATH=DIR/lircd; `env` may replace or add to these before
// start(). Standard output and error go to DIR/daemon.out and
// DIR/daemon.err, readable while it runs. The destructor kills a daemon
// that is still running.
class Daemon {
  public:
    explicit Daemon(const ScopedTempDir& dir);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    Env env;
    // Words before the daemon's path: a program that runs it, such as
    // setpriv for another user or nohup.
    std::vector<std::string> launcher;
    void start(const std::vector<std::string>& args = {"-l"});
    // The control socket accepts connections.
    bool wait_for_socket(std::chrono::milliseconds timeout = 10s) const;
    // Socket accepting and the button interrupt registered.
    bool wait_ready(std::chrono::milliseconds timeout = 10s) const;
    void signal(int sig) const;
    // Waits for the exit and collects status and output; a daemon still
    // running at the time-out is killed (timed_out set).
    ProcessResult wait_exit(std::chrono::milliseconds timeout = 20s);
    bool running() const;
    pid_t pid() const { return pid_; }
    // After -d: waits for the detached daemon (a tessvold child of this
    // one, or an orphan handed to the test, with this daemon's socket path),
    // collects its parent's exit if wait_exit() has not, and makes it the
    // one signal() and wait_exit() act on. Its pid, or -1.
    pid_t follow_detached(std::chrono::milliseconds timeout = 10s);

    std::string out() const;  // output so far
    std::string err() const;
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

    const std::string& socket_path() const { return socket_path_; }
    const std::string& state_path() const { return state_path_; }
    const std::string& lircd_socket_path() const { return lircd_socket_path_; }
    SimBoard& board() { return board_; }

    // Whole-process figures, for leak and idle checks.
    int open_descriptors() const;  // entries in /proc/PID/fd
    long resident_kib() const;     // VmRSS
    double cpu_seconds() const;    // utime + stime, all threads
    // Processes whose parent is the daemon, ended ones it has not reaped
    // included.
    std::vector<pid_t> children() const;
    // Context switches of the main thread so far: a thread that sleeps in
    // its wait makes none.
    long main_thread_switches() const;

  private:
    std::string dir_;
    std::string socket_path_;
    std::string state_path_;
    std::string lircd_socket_path_;
    SimBoard board_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    pid_t detached_child() const;
};

// A control-socket client on one connection.
class ControlClient {
  public:
    explicit ControlClient(const std::string& socket_path);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes);
    // One read of at most 1024 bytes: the text, "" at end of stream,
    // nullopt when nothing came in time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s);
    // send, then receive; "<no reply>" when nothing came (then the
    // connection is made anew, so that a late reply is never taken for the
    // next request's) or the stream ended.
    std::string request(const std::string& command);
    void close();

  private:
    std::string socket_path_;
    int fd_ = -1;
};

// One connection, one request, one reply.
std::string request(const std::string& socket_path, const std::string& command);

// A control connection that has sent WATCH, read line by line.
class Watcher {
  public:
    explicit Watcher(const std::string& socket_path);  // connects, sends WATCH

    bool connected() const { return client_.connected(); }
    ControlClient& client() { return client_; }
    // The next line without its line end; nullopt when none came in time or
    // the stream ended (ended() then).
    std::optional<std::string> next(std::chrono::milliseconds timeout = 10s);
    // The lines up to and with the first that equals last; what came before
    // it when it did not come in time.
    std::vector<std::string> until(const std::string& last,
                                   std::chrono::milliseconds timeout = 10s);
    bool ended() const { return ended_; }

  private:
    ControlClient client_;
    std::string pending_;
    bool ended_ = false;
};

}  // namespace tt
