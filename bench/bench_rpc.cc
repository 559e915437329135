// Control-socket load. A round opens a fresh connection to each side, so
// that it is one sample of where the scheduler puts the processes; the
// sides then take turns in blocks (ORDER "ab": A B B A ..., "ba": B A A B
// ...), so that a change of load on the machine falls on both. scripts/bench
// runs the rounds and reverses ORDER every other one.
//   bench_rpc round ORDER N SOCK_A PID_A SOCK_B PID_B REQUEST...
//       N requests per side (cycling through REQUEST...);
//       prints "A median p99 cpu  B median p99 cpu" in ns, cpu being the
//       server's (PID, all threads) per request; PID 0: not measured
//   bench_rpc throughput ORDER SOCK_A PID_A SOCK_B PID_B CLIENTS MS REQUEST
//       MS ms per side with CLIENTS busy connections, in four windows taken
//       in turn; prints "A req/s 0 cpu  B req/s 0 cpu" (cpu as above)
//   bench_rpc count SOCK N REQUEST...
//       N requests on one connection, for instruction counts and memory
//   bench_rpc watch ORDER N SOCK PID
//       one watcher (WATCH) and one client changing the step (21 and 22 in
//       turn); side A is the time from a change's request to its line on
//       the watcher's socket, side B to the change's own reply; both with
//       the watcher connected. Prints as round does, cpu being PID's per
//       change on both sides
//   bench_rpc hold SOCK COUNT READY_FILE
//       COUNT watchers (WATCH) on SOCK, held by one thread that reads
//       every line they get, as players and bridges would; READY_FILE is
//       written once each has had its first line. Runs until killed.
//   bench_rpc save SOCK FSYNC_LOG SAVES
//       SAVES times: one SET_VOLUME that changes the step (20 and 21 in
//       turn, starting from a stored 20), then GET_VOLUME and an unchanged
//       SET_VOLUME in turn until the save it causes is over. FSYNC_LOG gets
//       "<begin ns> <end ns>" per fsync from slow_fsync.so. Prints per fsync,
//       of the round trips that overlap it: the longest, the longest GET and
//       SET, how many there were; the fsync's time; and the longest round
//       trip in the second before the save's first fsync (ns)
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>

#include <atomic>
#include <thread>
#include <utility>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

// One request, one reply; false when the server went away.
bool ask(int fd, const std::string& request) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return false;
    char reply[128];
    return read(fd, reply, sizeof reply) > 0;
}

int connect_or_die(const char* path) {
    const int fd = bench::connect_unix(path);
    if (fd < 0) die(path);
    return fd;
}

int round(char** argv, int argc) {
    int order[2];
    if (!bench::parse_order(argv[0], order)) return 2;
    const int n = std::atoi(argv[1]);
    const char* sock[2] = {argv[2], argv[4]};
    const pid_t pid[2] = {std::atoi(argv[3]), std::atoi(argv[5])};
    std::vector<std::string> requests(argv + 6, argv + argc);
    if (requests.empty() || n < bench::kBlocks) return 2;
    int fd[2];
    bench::side_result result[2];
    size_t next[2] = {0, 0};
    for (const int side : order) {
        fd[side] = connect_or_die(sock[side]);
        for (int i = 0; i < 200; ++i) {
            if (!ask(fd[side], requests[next[side]++ % requests.size()])) die("warm-up");
        }
        result[side].samples.reserve(static_cast<size_t>(n));
    }
    for (int block = 0; block < bench::kBlocks; ++block) {
        for (const int side : bench::block_order(order, block)) {
            auto& r = result[side];
            const int64_t cpu0 = bench::cpu_ns(pid[side]);
            for (int i = 0; i < n / bench::kBlocks; ++i) {
                const std::string& req = requests[next[side]++ % requests.size()];
                const int64_t t0 = now_ns();
                if (!ask(fd[side], req)) die("request");
                r.samples.push_back(now_ns() - t0);
            }
            r.cpu_ns += bench::cpu_ns(pid[side]) - cpu0;
        }
    }
    close(fd[0]);
    close(fd[1]);
    bench::print_round(result, pid[0] > 0 && pid[1] > 0);
    return 0;
}

// Reads up to and with a line end; false when the server went away.
bool read_line(int fd) {
    char buf[64];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) return true;
    }
}

int watch(char** argv) {
    int order[2];
    if (!bench::parse_order(argv[0], order)) return 2;
    const int n = std::atoi(argv[1]);
    const pid_t pid = std::atoi(argv[3]);
    if (n < bench::kBlocks) return 2;
    const int ctl = connect_or_die(argv[2]);
    const int watcher = connect_or_die(argv[2]);
    if (write(watcher, "WATCH", 5) != 5) die("WATCH");
    char first[64] = {};
    if (read(watcher, first, sizeof first - 1) <= 0) die("WATCH");
    // Every request a change, whatever step the last round left.
    int step = std::atoi(first) == 21 ? 22 : 21;
    auto change = [&](bool timing_line, int64_t& took) {
        const std::string request = "SET_VOLUME=" + std::to_string(step);
        step = step == 21 ? 22 : 21;
        const int64_t t0 = now_ns();
        if (write(ctl, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            die("request");
        char reply[64];
        if (timing_line) {
            if (!read_line(watcher)) die("watch line");
            took = now_ns() - t0;
            if (read(ctl, reply, sizeof reply) <= 0) die("reply");
        } else {
            if (read(ctl, reply, sizeof reply) <= 0) die("reply");
            took = now_ns() - t0;
            if (!read_line(watcher)) die("watch line");
        }
    };
    int64_t took = 0;
    for (int i = 0; i < 200; ++i) change(i % 2 == 0, took);
    bench::side_result result[2];
    for (int block = 0; block < bench::kBlocks; ++block) {
        for (const int side : bench::block_order(order, block)) {
            auto& r = result[side];
            const int64_t cpu0 = bench::cpu_ns(pid);
            for (int i = 0; i < n / bench::kBlocks; ++i) {
                change(side == 0, took);
                r.samples.push_back(took);
            }
            r.cpu_ns += bench::cpu_ns(pid) - cpu0;
        }
    }
    close(watcher);
    close(ctl);
    bench::print_round(result, pid > 0);
    return 0;
}

// Requests done and ns taken in one timed window, with `clients`
// connections made and warmed before the window opens.
std::pair<long, int64_t> one_window(const char* path, int clients, int ms,
                                    const std::string& request) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        // The server may still hold the slots of the last window's clients,
        // and then closes a new connection at once: try again.
        int fd = connect_or_die(path);
        for (int tries = 0; !ask(fd, request); ++tries) {
            if (tries == 100) die("no slot");
            close(fd);
            bench::pause_us(10'000);
            fd = connect_or_die(path);
        }
        fds.push_back(fd);
    }
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> workers;
    for (int fd : fds) {
        workers.emplace_back([&, fd] {
            while (!go) {
            }
            long mine = 0;
            while (!stop && ask(fd, request)) ++mine;
            done += mine;
        });
    }
    const int64_t t0 = now_ns();
    go = true;
    bench::pause_us(ms * 1000);
    stop = true;
    for (auto& w : workers) w.join();
    const int64_t elapsed = now_ns() - t0;
    for (int fd : fds) close(fd);
    return {done.load(), elapsed};
}

int throughput(char** argv) {
    int order[2];
    if (!bench::parse_order(argv[0], order)) return 2;
    const char* sock[2] = {argv[1], argv[3]};
    const pid_t pid[2] = {std::atoi(argv[2]), std::atoi(argv[4])};
    const int clients = std::atoi(argv[5]);
    const int ms = std::atoi(argv[6]);
    const std::string request = argv[7];
    constexpr int kWindows = 4;  // a side's MS in windows of MS / 4, A B B A ...
    long done[2] = {0, 0};
    int64_t elapsed[2] = {0, 0}, cpu[2] = {0, 0};
    for (int block = 0; block < kWindows; ++block) {
        for (const int side : bench::block_order(order, block)) {
            const int64_t cpu0 = bench::cpu_ns(pid[side]);
            const auto [n, t] = one_window(sock[side], clients, ms / kWindows, request);
            cpu[side] += bench::cpu_ns(pid[side]) - cpu0;
            done[side] += n;
            elapsed[side] += t;
        }
    }
    for (int side = 0; side < 2; ++side) {
        std::printf("%s%lld 0 ", side == 0 ? "" : " ",
                    static_cast<long long>(static_cast<double>(done[side]) * 1e9 /
                                           static_cast<double>(elapsed[side])));
        if (pid[side] > 0 && done[side] > 0) {
            std::printf("%lld", static_cast<long long>(cpu[side] / done[side]));
        } else {
            std::printf("-");
        }
    }
    std::printf("\n");
    return 0;
}

int count(char** argv, int argc) {
    const int n = std::atoi(argv[1]);
    std::vector<std::string> requests(argv + 2, argv + argc);
    if (requests.empty()) return 2;
    const int fd = connect_or_die(argv[0]);
    for (int i = 0; i < n; ++i) {
        if (!ask(fd, requests[static_cast<size_t>(i) % requests.size()])) die("request");
    }
    close(fd);
    return 0;
}

struct span {
    int64_t begin, end;
    bool is_set = false;
};

int save(char** argv) {
    const int fd = connect_or_die(argv[0]);
    bench::log_follower fsyncs(argv[1]);
    const int saves = std::atoi(argv[2]);
    // Long enough for the daemon's quiet time before a save and a slowed
    // fsync or two; a save that has not come by then is a failure.
    constexpr int64_t kGiveUpNs = 10'000'000'000;
    // A save's fsyncs come close together: this long without one more, the
    // save is taken as over.
    constexpr int64_t kSaveOverNs = 400'000'000;
    for (int s = 0; s < saves; ++s) {
        const std::string set = "SET_VOLUME=" + std::to_string(s % 2 == 0 ? 21 : 20);
        const std::string requests[2] = {"GET_VOLUME", set};
        std::vector<span> trips, syncs;
        // The change itself counts too: a daemon might save before it
        // replies.
        const int64_t t_set = now_ns();
        if (!ask(fd, set)) die("request");
        trips.push_back({t_set, now_ns(), true});
        int64_t last_sync_seen = 0;
        for (size_t i = 0;; ++i) {
            const int64_t t0 = now_ns();
            if (!ask(fd, requests[i % 2])) die("request");
            const int64_t t1 = now_ns();
            trips.push_back({t0, t1, i % 2 == 1});
            std::string line;
            while (fsyncs.next_line(line, 0)) {
                long long b = 0, e = 0;
                if (std::sscanf(line.c_str(), "%lld %lld", &b, &e) == 2) syncs.push_back({b, e});
                last_sync_seen = t1;
            }
            if (!syncs.empty() && t1 - last_sync_seen > kSaveOverNs) break;
            if (t1 - t_set > kGiveUpNs) {
                std::fprintf(stderr, "no fsync within %lld s of a change\n",
                             static_cast<long long>(kGiveUpNs / 1'000'000'000));
                return 2;
            }
        }
        // The control: the longest round trip in the second before the
        // first fsync, when the daemon only waits for its quiet time.
        int64_t control = 0;
        for (const span& t : trips) {
            if (t.end < syncs.front().begin && t.begin > syncs.front().begin - 1'000'000'000) {
                control = std::max(control, t.end - t.begin);
            }
        }
        for (const span& y : syncs) {
            int64_t longest[2] = {0, 0};  // GET, SET
            long overlapping = 0;
            for (const span& t : trips) {
                if (t.begin < y.end && t.end > y.begin) {
                    longest[t.is_set] = std::max(longest[t.is_set], t.end - t.begin);
                    ++overlapping;
                }
            }
            std::printf("%lld %lld %lld %ld %lld %lld\n",
                        static_cast<long long>(std::max(longest[0], longest[1])),
                        static_cast<long long>(longest[0]), static_cast<long long>(longest[1]),
                        overlapping, static_cast<long long>(y.end - y.begin),
                        static_cast<long long>(control));
        }
        std::fflush(stdout);
    }
    close(fd);
    return 0;
}

}  // namespace

int hold(char** argv) {
    const int count = std::atoi(argv[1]);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    char line[256];
    for (int i = 0; i < count; ++i) {
        const int fd = connect_or_die(argv[0]);
        if (write(fd, "WATCH", 5) != 5 || read(fd, line, sizeof line) <= 0) die("WATCH");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
    }
    const int ready = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ready < 0) die(argv[2]);
    close(ready);
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            if (read(events[i].data.fd, line, sizeof line) <= 0) return 0;
        }
    }
}

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed connection shows as a failed write
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "round" && argc >= 9) return round(argv + 2, argc - 2);
    if (mode == "throughput" && argc == 10) return throughput(argv + 2);
    if (mode == "count" && argc >= 5) return count(argv + 2, argc - 2);
    if (mode == "save" && argc == 5) return save(argv + 2);
    if (mode == "watch" && argc == 6) return watch(argv + 2);
    if (mode == "hold" && argc == 5) return hold(argv + 2);
    std::fprintf(stderr, "usage: see the head of bench_rpc.cc\n");
    return 2;
}
