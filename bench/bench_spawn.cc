// Whole processes, two commands in turn (A B B A ...).
//   bench_spawn oneshot N CMD_A... --- CMD_B...
//       wall time from spawn to exit, stdout to /dev/null;
//       prints "A median p99 B median p99" in ns
//   bench_spawn startup N SOCKET CMD_A... --- CMD_B...
//       time from spawn until SOCKET accepts a connection, then SIGTERM;
//       prints the same columns
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench_util.h"

extern char** environ;

namespace {

using bench::die;
using bench::now_ns;

pid_t spawn(std::vector<char*>& cmd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, cmd[0], &fa, nullptr, cmd.data(), environ) != 0) die(cmd[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int wait_exit(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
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

int64_t startup(std::vector<char*>& cmd, const char* socket) {
    unlink(socket);
    const int64_t t0 = now_ns();
    const pid_t pid = spawn(cmd);
    int fd;
    while ((fd = bench::connect_unix(socket)) < 0) {
        if (now_ns() - t0 > 10'000'000'000) die("start-up");
        // Leaves the CPU to the program starting, at 50 us resolution.
        timespec pause{0, 50'000};
        nanosleep(&pause, nullptr);
    }
    const int64_t t = now_ns() - t0;
    close(fd);
    kill(pid, SIGTERM);
    wait_exit(pid);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "oneshot" && mode != "startup") || argc < 6) {
        std::fprintf(stderr, "usage: see the head of bench_spawn.cc\n");
        return 2;
    }
    const int n = std::atoi(argv[2]);
    int first = 3;
    const char* socket = nullptr;
    if (mode == "startup") socket = argv[first++];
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

    std::vector<int64_t> t[2];
    const int warm = mode == "oneshot" ? 20 : 2;
    for (int i = -warm; i < n; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int s = (i % 2 == 0) ? k : 1 - k;
            const int64_t v = mode == "oneshot" ? oneshot(cmd[s]) : startup(cmd[s], socket);
            if (i >= 0) t[s].push_back(v);
        }
    }
    bench::print_sides(t[0], t[1]);
    return 0;
}
