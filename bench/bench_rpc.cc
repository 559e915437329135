// Control-socket load, against two servers in turn (A B B A ... rounds, so
// drift of the machine falls on both sides alike).
//   bench_rpc roundtrip SOCK_A SOCK_B ROUNDS PER_ROUND REQUEST...
//       one connection each; prints "A median p99 B median p99" in ns
//   bench_rpc throughput SOCK_A SOCK_B CLIENTS ROUNDS MS_PER_ROUND REQUEST
//       CLIENTS connections each, all busy; prints "A req/s B req/s" (medians)
//   bench_rpc count SOCK N REQUEST...
//       N requests on one connection, for instruction counts and memory
#include <signal.h>

#include <atomic>
#include <thread>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

// One request, one reply; false when the server went away.
bool exchange(int fd, const std::string& request) {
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

int roundtrip(char** argv, int argc) {
    const char* sock[2] = {argv[0], argv[1]};
    const int rounds = std::atoi(argv[2]);
    const int per_round = std::atoi(argv[3]);
    std::vector<std::string> requests(argv + 4, argv + argc);
    if (requests.empty()) return 2;
    int fd[2] = {connect_or_die(sock[0]), connect_or_die(sock[1])};
    std::vector<int64_t> lat[2];
    size_t next[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < 200; ++i) exchange(fd[side], requests[i % requests.size()]);
    }
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int side = (r % 2 == 0) ? k : 1 - k;
            for (int i = 0; i < per_round; ++i) {
                const std::string& req = requests[next[side]++ % requests.size()];
                const int64_t t0 = now_ns();
                if (!exchange(fd[side], req)) die("exchange");
                lat[side].push_back(now_ns() - t0);
            }
        }
    }
    bench::print_sides(lat[0], lat[1]);
    return 0;
}

// Requests per second over one timed window, with `clients` connections
// made and warmed before the window opens.
double one_window(const char* path, int clients, int ms, const std::string& request) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        // The server may still hold the slots of the last window's clients,
        // and then closes a new connection at once: try again.
        int fd = connect_or_die(path);
        for (int tries = 0; !exchange(fd, request); ++tries) {
            if (tries == 100) die("no slot");
            close(fd);
            timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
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
            while (!stop && exchange(fd, request)) ++mine;
            done += mine;
        });
    }
    const int64_t t0 = now_ns();
    go = true;
    timespec window{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&window, nullptr);
    stop = true;
    for (auto& w : workers) w.join();
    const int64_t elapsed = now_ns() - t0;
    for (int fd : fds) close(fd);
    return static_cast<double>(done) * 1e9 / static_cast<double>(elapsed);
}

int throughput(char** argv) {
    const char* sock[2] = {argv[0], argv[1]};
    const int clients = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    const int ms = std::atoi(argv[4]);
    const std::string request = argv[5];
    std::vector<int64_t> rate[2];
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int side = (r % 2 == 0) ? k : 1 - k;
            rate[side].push_back(
                static_cast<int64_t>(one_window(sock[side], clients, ms, request)));
        }
    }
    std::printf("%lld %lld\n", static_cast<long long>(bench::percentile(rate[0], 50)),
                static_cast<long long>(bench::percentile(rate[1], 50)));
    return 0;
}

int count(char** argv, int argc) {
    const int n = std::atoi(argv[1]);
    std::vector<std::string> requests(argv + 2, argv + argc);
    if (requests.empty()) return 2;
    const int fd = connect_or_die(argv[0]);
    for (int i = 0; i < n; ++i) {
        if (!exchange(fd, requests[static_cast<size_t>(i) % requests.size()])) die("exchange");
    }
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a closed connection shows as a failed write
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "roundtrip" && argc >= 7) return roundtrip(argv + 2, argc - 2);
    if (mode == "throughput" && argc == 8) return throughput(argv + 2);
    if (mode == "count" && argc >= 5) return count(argv + 2, argc - 2);
    std::fprintf(stderr, "usage: see the head of bench_rpc.cc\n");
    return 2;
}
