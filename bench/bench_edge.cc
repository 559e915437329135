// Stimulus to log line, two sides in turn (A B B A ...). Latency is the
// log line's CLOCK_MONOTONIC stamp minus the time just before the stimulus.
//   bench_edge fifo N FIFO_A LOG_A FIFO_B LOG_B LINE...
//       writes LINE (cycled) and a newline into the FIFO
//   bench_edge lircd N LIRCD_A LOG_A LIRCD_B LOG_B "CODE REPEAT KEY REMOTE"...
//       writes "SIMULATE <event>" on lircd's socket and reads its reply
// Prints "A median p99 B median p99" in ns.
#include <signal.h>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

struct side {
    int fd;
    bench::log_follower* log;
    size_t next = 0;
};

// lircd answers each command with a block ending in "END"; key events it
// broadcasts may come in between.
void read_reply(int fd, std::string& seen) {
    for (;;) {
        const size_t end = seen.find("END\n");
        if (end != std::string::npos) {
            seen.erase(0, end + 4);
            return;
        }
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) die("lircd reply");
        seen.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: see the head of bench_edge.cc\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // a closed socket shows as a failed write
    const std::string mode = argv[1];
    const bool lircd = mode == "lircd";
    const int n = std::atoi(argv[2]);
    std::vector<std::string> lines(argv + 7, argv + argc);
    bench::log_follower log_a(argv[4]), log_b(argv[6]);
    side sides[2] = {{-1, &log_a}, {-1, &log_b}};
    for (int s = 0; s < 2; ++s) {
        const char* target = argv[3 + 2 * s];
        sides[s].fd = lircd ? bench::connect_unix(target) : open(target, O_WRONLY | O_CLOEXEC);
        if (sides[s].fd < 0) die(target);
    }
    std::string seen[2];
    std::vector<int64_t> lat[2];
    const int warm = 5;
    for (int i = -warm; i < n; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int s = (i % 2 == 0) ? k : 1 - k;
            side& sd = sides[s];
            const std::string& line = lines[sd.next++ % lines.size()];
            const std::string msg = (lircd ? "SIMULATE " : "") + line + "\n";
            sd.log->skip();
            const int64_t t0 = now_ns();
            if (write(sd.fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
                die("write");
            if (lircd) read_reply(sd.fd, seen[s]);
            const int64_t stamp = sd.log->next();
            if (stamp < 0) {
                std::fprintf(stderr, "no log line on side %c for \"%s\"\n", "AB"[s], line.c_str());
                return 2;
            }
            if (i >= 0) lat[s].push_back(stamp - t0);
        }
    }
    bench::print_sides(lat[0], lat[1]);
    return 0;
}
