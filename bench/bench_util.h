// Small helpers shared by the benchmark drivers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void pause_us(int us) {
    if (us <= 0) return;
    timespec t{us / 1000000, (us % 1000000) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) != 0) {
    }
}

inline int connect_unix(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Nearest-rank percentile, p in [0, 100].
inline int64_t percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()));
    if (rank >= v.size()) rank = v.size() - 1;
    return v[rank];
}

[[noreturn]] inline void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

// Starts argv (searched in PATH) with its standard output thrown away.
inline pid_t spawn_quiet(char* const argv[]) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) != 0) die(argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline int wait_exit(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

// CPU time of all threads of a process so far, in ns, from the scheduler's
// own account (/proc/PID/task/*/schedstat, first field): exact at every
// switch, where getrusage is tick-sampled. 0 for pid 0 (not measured).
inline int64_t cpu_ns(pid_t pid) {
    if (pid <= 0) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (dir == nullptr) die(path);
    int64_t total = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char stat_path[sizeof path + sizeof e->d_name + 16];
        std::snprintf(stat_path, sizeof stat_path, "%s/%s/schedstat", path, e->d_name);
        FILE* f = std::fopen(stat_path, "re");
        if (f == nullptr) continue;  // a thread that just ended
        long long ns = 0;
        if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
        std::fclose(f);
    }
    closedir(dir);
    return total;
}

// "ab" or "ba": which side a round measures first. Rounds reverse it every
// other time, so neither side always runs on a machine the other warmed.
inline bool parse_order(const char* order, int (&sides)[2]) {
    if (std::strcmp(order, "ab") == 0) {
        sides[0] = 0;
        sides[1] = 1;
        return true;
    }
    if (std::strcmp(order, "ba") == 0) {
        sides[0] = 1;
        sides[1] = 0;
        return true;
    }
    return false;
}

// Within a round the sides take turns in this many blocks, A B B A ...
constexpr int kBlocks = 8;

// The sides of block `block` of a round that began with order[0].
inline std::vector<int> block_order(const int (&order)[2], int block) {
    if (block % 2 == 0) return {order[0], order[1]};
    return {order[1], order[0]};
}

// Follows a log of "<ns> ..." lines: next() blocks until one more whole
// line has been appended and returns its time stamp.
class log_follower {
  public:
    explicit log_follower(const char* path) {
        fd_ = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) die(path);
        ino_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (ino_ < 0 || inotify_add_watch(ino_, path, IN_MODIFY) < 0) die("inotify");
        lseek(fd_, 0, SEEK_END);
    }
    ~log_follower() {
        close(fd_);
        close(ino_);
    }
    log_follower(const log_follower&) = delete;
    log_follower& operator=(const log_follower&) = delete;

    // The next whole line, without its newline; false when none came within
    // timeout_ms (0: only what is there now).
    bool next_line(std::string& line, int timeout_ms = 5000) {
        const int64_t give_up = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                line.assign(pending_, 0, nl);
                pending_.erase(0, nl + 1);
                return true;
            }
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                pending_.append(buf, static_cast<size_t>(n));
                continue;
            }
            const int64_t left = give_up - now_ns();
            if (left <= 0) return false;
            pollfd p{ino_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left / 1000000) + 1) > 0) {
                char ev[4096];
                while (read(ino_, ev, sizeof ev) > 0) {
                }
            }
        }
    }
    // The next line's time stamp; -1 when no line came within timeout_ms.
    int64_t next(int timeout_ms = 5000) {
        std::string line;
        if (!next_line(line, timeout_ms)) return -1;
        return std::strtoll(line.c_str(), nullptr, 10);
    }
    // Forgets whatever was appended so far.
    void skip() {
        lseek(fd_, 0, SEEK_END);
        pending_.clear();
        char ev[4096];
        while (read(ino_, ev, sizeof ev) > 0) {
        }
    }

  private:
    int fd_ = -1;
    int ino_ = -1;
    std::string pending_;
};

// One side of one round: its latencies and the CPU its process spent.
struct side_result {
    std::vector<int64_t> samples;
    int64_t cpu_ns = 0;  // over all samples
};

// The drivers' output line for one round, side A then side B: median, p99
// and CPU per sample ("-" when not measured), all in ns.
inline void print_round(const side_result (&r)[2], bool with_cpu) {
    for (int s = 0; s < 2; ++s) {
        const auto n = static_cast<int64_t>(r[s].samples.size());
        std::printf("%s%lld %lld ", s == 0 ? "" : " ",
                    static_cast<long long>(percentile(r[s].samples, 50)),
                    static_cast<long long>(percentile(r[s].samples, 99)));
        if (with_cpu && n > 0) {
            std::printf("%lld", static_cast<long long>(r[s].cpu_ns / n));
        } else {
            std::printf("-");
        }
    }
    std::printf("\n");
}

}  // namespace bench
