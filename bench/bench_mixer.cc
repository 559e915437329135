// The ALSA mixer plugin as whole processes, and the requests they send.
//   bench_mixer oneshot ORDER N CMD_A... --- CMD_B...
//       one round as bench_spawn oneshot (stdout to /dev/null), but every
//       "%V" in an argument is 20 and 21 by turns: each run of a side
//       changes the step. Prints "A median p99 -  B median p99 -" in ns
//   bench_mixer count DAEMON_SOCKET PROXY_SOCKET CMD...
//       runs CMD once with TESSVOLD_SOCKET=PROXY_SOCKET; a proxy there
//       passes everything on to DAEMON_SOCKET and counts the requests (one
//       per read from a client: the daemon's own framing), the connections,
//       and the requests among them that set something (SET_...).
//       Prints "requests connections sets"
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cstring>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

using bench::wait_exit;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return bench::spawn_quiet(argv.data());
}

std::vector<std::string> with_value(const std::vector<std::string>& cmd, const char* value) {
    std::vector<std::string> out = cmd;
    for (std::string& a : out) {
        for (size_t at; (at = a.find("%V")) != std::string::npos;) a.replace(at, 2, value);
    }
    return out;
}

int64_t oneshot(const std::vector<std::string>& cmd, int& runs) {
    const auto args = with_value(cmd, runs++ % 2 == 0 ? "20" : "21");
    const int64_t t0 = now_ns();
    const int status = wait_exit(spawn(args));
    const int64_t took = now_ns() - t0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(2);
    }
    return took;
}

int oneshot_round(const int (&order)[2], int n, const std::vector<std::string> (&cmd)[2]) {
    int runs[2] = {0, 0};
    for (const int s : order) {
        for (int i = 0; i < 3; ++i) oneshot(cmd[s], runs[s]);
    }
    bench::side_result result[2];
    for (int i = 0; i < n; ++i) {
        for (const int s : bench::block_order(order, i)) {
            result[s].samples.push_back(oneshot(cmd[s], runs[s]));
        }
    }
    bench::print_round(result, false);
    return 0;
}

int listen_unix(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path);
    unlink(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0) {
        return -1;
    }
    return fd;
}

int count_requests(const char* daemon, const char* proxy, const std::vector<std::string>& cmd) {
    const int listener = listen_unix(proxy);
    if (listener < 0) die(proxy);
    setenv("TESSVOLD_SOCKET", proxy, 1);
    const pid_t pid = spawn(cmd);
    // Client and daemon side of each connection.
    std::vector<std::array<int, 2>> pairs;
    long requests = 0;
    long sets = 0;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::vector<pollfd> p{{listener, POLLIN, 0}};
        for (const auto& pr : pairs) {
            p.push_back({pr[0], POLLIN, 0});
            p.push_back({pr[1], POLLIN, 0});
        }
        if (poll(p.data(), p.size(), 5) <= 0) continue;
        if (p[0].revents & POLLIN) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int d = bench::connect_unix(daemon);
            if (c < 0 || d < 0) die("proxy connection");
            pairs.push_back({c, d});
        }
        for (size_t i = 1; i < p.size(); ++i) {
            auto& pr = pairs[(i - 1) / 2];
            // A connection closed in this round still has its entries here.
            const bool ours = p[i].fd == pr[0] || p[i].fd == pr[1];
            if (!ours || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int from = p[i].fd;
            const int to = from == pr[0] ? pr[1] : pr[0];
            char buf[4096];
            const ssize_t r = read(from, buf, sizeof buf);
            // A client that has gone makes the write fail, not end us.
            if (r <= 0 || send(to, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) {
                // Either side gone: the connection is over (poll skips -1).
                close(pr[0]);
                close(pr[1]);
                pr = {-1, -1};
                continue;
            }
            if (from == pr[0]) {
                ++requests;
                if (r >= 4 && std::memcmp(buf, "SET_", 4) == 0) ++sets;
            }
        }
    }
    std::printf("%ld %zu %ld\n", requests, pairs.size(), sets);
    unlink(proxy);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int order[2];
    if (mode == "oneshot" && argc >= 7 && bench::parse_order(argv[2], order)) {
        std::vector<std::string> cmd[2];
        int side = 0;
        for (int i = 4; i < argc; ++i) {
            if (std::strcmp(argv[i], "---") == 0) {
                side = 1;
                continue;
            }
            cmd[side].push_back(argv[i]);
        }
        if (cmd[0].empty() || cmd[1].empty()) return 2;
        return oneshot_round(order, std::atoi(argv[3]), cmd);
    }
    if (mode == "count" && argc >= 5) {
        return count_requests(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    }
    std::fprintf(stderr, "usage: see the head of bench_mixer.cc\n");
    return 2;
}
