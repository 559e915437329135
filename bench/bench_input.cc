// A knob's detent to the relay byte, against a bare libevdev reader
// (ref_evdev), and a stream of 1,000 detents a second.
//   bench_input TESSVOLD REF_EVDEV [N] [pinned]
// Makes two uinput knobs (REL_DIAL), starts the daemon on the simulated
// board with TESSVOLD_INPUT naming the first and ref_evdev on the second.
// The sides take turns in blocks (A B B A ...), N detents each in all, a
// pause before every detent, so that only one side works at a time; with
// "pinned" every process runs on one CPU, so that the figure is bound by
// what each side costs, not by where the scheduler puts it. Latency is the
// log line's CLOCK_MONOTONIC stamp (the relay log's, the reference's own)
// minus the time just before the event was written; CPU is each side's own
// (all its threads) per detent. The detents go up and down between steps 10
// and 11. Then 3,000 detents at one a millisecond to the daemon, up and down
// between 10 and 30: every relay byte must come, in order.
// Exit status 77 where uinput cannot be used (the reason is printed).
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

std::string temp_dir() {
    char dir[] = "/tmp/tessbench-input.XXXXXX";
    if (mkdtemp(dir) == nullptr) die("mkdtemp");
    return dir;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) die(argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string read_all(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool wait_for_text(const std::string& path, const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
        if (read_all(path).find(text) != std::string::npos) return true;
        bench::pause_us(5000);
    }
    return false;
}

void detent(libevdev_uinput* knob, int value) {
    if (libevdev_uinput_write_event(knob, EV_REL, REL_DIAL, value) != 0 ||
        libevdev_uinput_write_event(knob, EV_SYN, SYN_REPORT, 0) != 0)
        die("uinput write");
}

// The relay byte of a step with sound on; no pre-step below 31.
std::string relay_byte(int step) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", 0xff - step);
    return hex;
}

libevdev_uinput* make_knob(int uinput, const std::string& name) {
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, name.c_str());
    libevdev_enable_event_code(dev, EV_REL, REL_DIAL, nullptr);
    libevdev_uinput* knob = nullptr;
    if (libevdev_uinput_create_from_device(dev, uinput, &knob) != 0) die("uinput");
    libevdev_free(dev);
    return knob;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_input TESSVOLD REF_EVDEV [N] [pinned]\n");
        return 2;
    }
    const int n = argc > 3 ? std::atoi(argv[3]) : 2000;
    const bool pinned = argc > 4 && std::strcmp(argv[4], "pinned") == 0;
    if (n <= 0 || n % (2 * bench::kBlocks) != 0) {
        std::fprintf(stderr, "N must be a multiple of %d\n", 2 * bench::kBlocks);
        return 2;
    }
    const int uinput_a = open("/dev/uinput", O_RDWR | O_CLOEXEC);
    const int uinput_b = open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (uinput_a < 0 || uinput_b < 0) {
        std::printf("SKIPPED: cannot open /dev/uinput (%s): no uinput module here\n",
                    std::strerror(errno));
        return 77;
    }
    if (pinned) {
        // The children inherit it, and so do the daemon's threads.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) die("sched_setaffinity");
    }
    const std::string name = "tessvol bench knob " + std::to_string(getpid());
    libevdev_uinput* knobs[2] = {make_knob(uinput_a, name), make_knob(uinput_b, name + " b")};
    const std::string node_b = libevdev_uinput_get_devnode(knobs[1]);

    const std::string dir = temp_dir();
    mkdir((dir + "/board").c_str(), 0755);
    {
        const int f = open((dir + "/state").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f < 0 || write(f, "a", 1) != 1) die("state file");
        close(f);
    }
    const pid_t pids[2] = {
        spawn({argv[1], "-l"},
              {"TESSVOLD_BOARD=sim:" + dir + "/board", "TESSVOLD_SOCKET=" + dir + "/tess",
               "TESSVOLD_STATE_FILE=" + dir + "/state", "TESSVOLD_INPUT=name:" + name},
              dir + "/daemon.log"),
        spawn({argv[2], node_b, dir + "/ref.log"}, {}, dir + "/ref.out"),
    };
    if (!wait_for_text(dir + "/daemon.log", "(" + name + ") taken") ||
        !wait_for_text(dir + "/ref.log", "0 ready"))
        die("the daemon or the reference did not start");
    bench::log_follower relays((dir + "/board/relay.log").c_str());
    bench::log_follower refs((dir + "/ref.log").c_str());
    bench::log_follower* logs[2] = {&relays, &refs};

    bench::side_result results[2];
    int64_t cpu_before[2] = {bench::cpu_ns(pids[0]), bench::cpu_ns(pids[1])};
    const int order[2] = {0, 1};
    const int per_block = n / (2 * bench::kBlocks);
    int given[2] = {0, 0};
    for (int block = 0; block < 2 * bench::kBlocks; ++block) {
        const int side = bench::block_order(order, block / 2)[block % 2];
        for (int i = 0; i < per_block; ++i) {
            bench::pause_us(1000);
            const int64_t t0 = now_ns();
            detent(knobs[side], given[side]++ % 2 == 0 ? 1 : -1);
            const int64_t at = logs[side]->next();
            if (at < 0) die("a detent without its line");
            results[side].samples.push_back(at - t0);
        }
    }
    for (int side = 0; side < 2; ++side)
        results[side].cpu_ns = bench::cpu_ns(pids[side]) - cpu_before[side];
    const auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    const int64_t median[2] = {bench::percentile(results[0].samples, 50),
                               bench::percentile(results[1].samples, 50)};
    std::printf(
        "detent to line%s, %d detents a side in blocks, median (p90) in us: tessvold "
        "%.1f (%.1f), libevdev reader %.1f (%.1f): ratio %.3f (goal <= 1.10); CPU per "
        "detent: tessvold %.1f us, reader %.1f us\n",
        pinned ? ", pinned to one CPU" : "", n / 2, us(median[0]),
        us(bench::percentile(results[0].samples, 90)), us(median[1]),
        us(bench::percentile(results[1].samples, 90)),
        static_cast<double>(median[0]) / static_cast<double>(median[1]),
        us(results[0].cpu_ns / (n / 2)), us(results[1].cpu_ns / (n / 2)));
    libevdev_uinput* knob = knobs[0];

    // 1,000 detents a second: 20 up, 20 down, from step 10.
    relays.skip();
    const int stream = 3000;
    std::vector<std::string> want;
    int step = 10;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int64_t started = now_ns();
    int64_t last_sent = started;
    for (int i = 0; i < stream; ++i) {
        const int value = (i / 20) % 2 == 0 ? 1 : -1;
        step += value;
        want.push_back(relay_byte(step));
        last_sent = now_ns();
        detent(knob, value);
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
    }
    const int64_t sent = last_sent - started;
    int in_order = 0, came = 0;
    int64_t last = 0;
    for (; came < stream; ++came) {
        std::string line;
        if (!relays.next_line(line, 5000)) break;
        last = std::strtoll(line.c_str(), nullptr, 10);
        if (line.size() >= 2 &&
            line.compare(line.size() - 2, 2, want[static_cast<size_t>(came)]) == 0)
            ++in_order;
    }
    std::printf(
        "%d detents in %.0f ms (%.0f a second): %d relay bytes, %d of them in order, "
        "the last %.1f ms after the last detent was sent (goal: all, in order)\n",
        stream, static_cast<double>(sent) / 1e6, stream * 1e9 / static_cast<double>(sent), came,
        in_order, static_cast<double>(last - last_sent) / 1e6);

    for (const pid_t pid : pids) kill(pid, SIGTERM);
    for (const pid_t pid : pids) bench::wait_exit(pid);
    for (libevdev_uinput* k : knobs) libevdev_uinput_destroy(k);
    const std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) return 1;
    return in_order == stream ? 0 : 1;
}
