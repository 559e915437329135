// Small helpers shared by the benchmark drivers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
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

namespace bench {

inline int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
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

    // -1 when no line came within timeout_ms.
    int64_t next(int timeout_ms = 5000) {
        const int64_t give_up = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                const int64_t stamp = std::strtoll(pending_.c_str(), nullptr, 10);
                pending_.erase(0, nl + 1);
                return stamp;
            }
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                pending_.append(buf, static_cast<size_t>(n));
                continue;
            }
            const int64_t left = give_up - now_ns();
            if (left <= 0) return -1;
            pollfd p{ino_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left / 1000000) + 1) > 0) {
                char ev[4096];
                while (read(ino_, ev, sizeof ev) > 0) {
                }
            }
        }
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

struct summary {
    int64_t median;
    int64_t p99;
};

inline summary summarize(const std::vector<int64_t>& v) {
    return {percentile(v, 50), percentile(v, 99)};
}

// The drivers' output line: median and p99 of side A, then of side B.
inline void print_sides(const std::vector<int64_t>& a_samples,
                        const std::vector<int64_t>& b_samples) {
    const summary a = summarize(a_samples);
    const summary b = summarize(b_samples);
    std::printf("%lld %lld %lld %lld\n", static_cast<long long>(a.median),
                static_cast<long long>(a.p99), static_cast<long long>(b.median),
                static_cast<long long>(b.p99));
}

}  // namespace bench
