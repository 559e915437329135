// Whole processes, one round: the two commands in turn (ORDER "ab": A B B A
// ..., "ba": B A A B ...), each N times after 3 starts not counted.
//   bench_spawn oneshot ORDER N CMD_A... --- CMD_B...
//       wall time from spawn to exit, stdout to /dev/null
//   bench_spawn startup ORDER N SOCKET REQUEST CMD_A... --- CMD_B...
//       time from spawn to the first reply to REQUEST on SOCKET (a program
//       that listens but does not serve yet is not started), then SIGTERM
// Prints "A median p99 -  B median p99 -" in ns.
#include <signal.h>
#include <sys/wait.h>

#include <climits>
#include <memory>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

using bench::wait_exit;

pid_t spawn(std::vector<char*>& cmd) {
    return bench::spawn_quiet(cmd.data());
}

int64_t oneshot(std::vector<char*>& cmd) {
    const int64_t t0 = now_ns();
    const int status = wait_exit(spawn(cmd));
    const int64_t t = now_ns() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", cmd[0]);
        std::exit(2);
    }
    return t;
}

// Waits in inotify (not in a polling loop, which would take the CPU from
// the program starting when both share one) until SOCKET is created.
class socket_watch {
  public:
    explicit socket_watch(const char* socket) {
        std::string dir = socket;
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
        fd_ = inotify_init1(IN_CLOEXEC);
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) die("inotify");
    }
    ~socket_watch() { close(fd_); }
    socket_watch(const socket_watch&) = delete;
    socket_watch& operator=(const socket_watch&) = delete;

    void wait_created(const char* socket) {
        for (;;) {
            if (access(socket, F_OK) == 0) return;
            alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1];
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10'000) <= 0) die("start-up: no socket");
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) die("inotify");
        }
    }

  private:
    int fd_ = -1;
};

int64_t startup(std::vector<char*>& cmd, const char* socket, const std::string& request,
                socket_watch& watch) {
    unlink(socket);
    const int64_t t0 = now_ns();
    const pid_t pid = spawn(cmd);
    watch.wait_created(socket);
    for (;;) {
        // Between bind and listen a connection is refused: try again soon.
        int fd;
        while ((fd = bench::connect_unix(socket)) < 0) {
            if (now_ns() - t0 > 10'000'000'000) die("start-up");
            bench::pause_us(20);
        }
        char reply[128];
        const bool served =
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
            read(fd, reply, sizeof reply) > 0;
        close(fd);
        if (served) break;
        if (now_ns() - t0 > 10'000'000'000) die("start-up: no reply");
    }
    const int64_t t = now_ns() - t0;
    kill(pid, SIGTERM);
    wait_exit(pid);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int order[2];
    if ((mode != "oneshot" && mode != "startup") || argc < 7 ||
        !bench::parse_order(argv[2], order)) {
        std::fprintf(stderr, "usage: see the head of bench_spawn.cc\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // a program that closes early shows as a failed write
    const int n = std::atoi(argv[3]);
    int first = 4;
    const char* socket = nullptr;
    std::string request;
    if (mode == "startup") {
        socket = argv[first++];
        request = argv[first++];
    }
    std::vector<char*> cmd[2];
    int side = 0;
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "---") == 0) {
            side = 1;
            continue;
        }
        cmd[side].push_back(argv[i]);
    }
    if (cmd[0].empty() || cmd[1].empty()) return 2;
    cmd[0].push_back(nullptr);
    cmd[1].push_back(nullptr);

    bench::side_result result[2];
    std::unique_ptr<socket_watch> watch;
    if (socket != nullptr) watch = std::make_unique<socket_watch>(socket);
    auto run = [&](int s) {
        return mode == "oneshot" ? oneshot(cmd[s]) : startup(cmd[s], socket, request, *watch);
    };
    for (const int s : order) {
        for (int i = 0; i < 3; ++i) run(s);
    }
    // One start a side at a time, A B B A ...: a start takes milliseconds,
    // long enough to be a block of its own.
    for (int i = 0; i < n; ++i) {
        for (const int s : bench::block_order(order, i)) result[s].samples.push_back(run(s));
    }
    bench::print_round(result, false);
    return 0;
}
