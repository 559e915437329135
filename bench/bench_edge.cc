// Stimulus to log line, one round: the sides take turns in blocks (ORDER
// "ab": A B B A ..., "ba": B A A B ...), N stimuli per side in all, with the
// same PAUSE_US before every stimulus, so that what a side does after its
// log line is over before the next stimulus, on either side. Latency is the
// log line's CLOCK_MONOTONIC stamp minus the time just before the stimulus.
//   bench_edge fifo ORDER N PAUSE_US FIFO_A LOG_A PID_A FIFO_B LOG_B PID_B LINE...
//       writes LINE (cycled) and a newline into the FIFO
//   bench_edge lircd ORDER N PAUSE_US LIRCD_A LOG_A PID_A LIRCD_B LOG_B PID_B EVENT...
//       writes "SIMULATE EVENT" (cycled) on lircd's socket, where EVENT is
//       "CODE REPEAT KEY REMOTE", and reads its reply after the log line
// Prints "A median p99 cpu  B median p99 cpu" in ns, cpu being PID's (all
// threads) per stimulus; PID 0: not measured.
#include <signal.h>

#include <memory>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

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
    int order[2];
    if (argc < 12 || !bench::parse_order(argv[2], order)) {
        std::fprintf(stderr, "usage: see the head of bench_edge.cc\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // a closed socket shows as a failed write
    const bool lircd = std::strcmp(argv[1], "lircd") == 0;
    const int n = std::atoi(argv[3]);
    const int pause = std::atoi(argv[4]);
    std::vector<std::string> lines(argv + 11, argv + argc);
    if (n <= 0 || n % (2 * bench::kBlocks) != 0) {
        std::fprintf(stderr, "N must be a multiple of %d\n", 2 * bench::kBlocks);
        return 2;
    }
    struct side {
        int fd = -1;
        pid_t pid = 0;
        std::unique_ptr<bench::log_follower> log;
        std::string seen;  // lircd's replies so far
        bench::side_result result;
    } sides[2];
    for (const int s : order) {
        side& sd = sides[s];
        const char* target = argv[5 + 3 * s];
        sd.log = std::make_unique<bench::log_follower>(argv[6 + 3 * s]);
        sd.pid = std::atoi(argv[7 + 3 * s]);
        sd.fd = lircd ? bench::connect_unix(target) : open(target, O_WRONLY | O_CLOEXEC);
        if (sd.fd < 0) die(target);
    }
    // One stimulus; its latency.
    auto stimulus = [&](side& sd, const std::string& line) -> int64_t {
        const std::string msg = (lircd ? "SIMULATE " : "") + line + "\n";
        bench::pause_us(pause);
        sd.log->skip();
        const int64_t t0 = now_ns();
        if (write(sd.fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) die("write");
        const int64_t stamp = sd.log->next();
        if (stamp < 0) {
            std::fprintf(stderr, "no log line for \"%s\"\n", line.c_str());
            std::exit(2);
        }
        if (lircd) read_reply(sd.fd, sd.seen);
        return stamp - t0;
    };
    // A block is an even number of stimuli, so each side ends it on the step
    // it began on (never drifting into a pre-step).
    for (const int s : order) {
        for (int i = 0; i < 6; ++i)
            stimulus(sides[s], lines[static_cast<size_t>(i) % lines.size()]);
    }
    for (int block = 0; block < bench::kBlocks; ++block) {
        for (const int s : bench::block_order(order, block)) {
            side& sd = sides[s];
            // The work after the last line of the turn before, on either
            // side, is over after one more pause.
            bench::pause_us(pause);
            const int64_t cpu0 = bench::cpu_ns(sd.pid);
            for (int i = 0; i < n / bench::kBlocks; ++i) {
                sd.result.samples.push_back(
                    stimulus(sd, lines[static_cast<size_t>(i) % lines.size()]));
            }
            bench::pause_us(pause);
            sd.result.cpu_ns += bench::cpu_ns(sd.pid) - cpu0;
        }
    }
    const bench::side_result result[2] = {std::move(sides[0].result), std::move(sides[1].result)};
    for (const side& sd : sides) close(sd.fd);
    bench::print_round(result, sides[0].pid > 0 && sides[1].pid > 0);
    return 0;
}
