// The web remote's figures (bench/web.sh).
//   bench_web stream ORDER N CONTROL_SOCKET PORT
//       one round: N changes (SET_VOLUME, 20 and 21 by turns) on a control
//       connection; each is timed until its event reaches an open event
//       stream of tessvol-web (A) and a raw WATCH stream (B), both waiting
//       at once. Prints "A median p99 -  B median p99 -" in ns
//   bench_web api ORDER N PORT RELAY_LOG CMD_B...
//       one round: a POST /api/step on a fresh connection (A) against a
//       run of CMD_B ("%V" is the step), each timed until the relay byte
//       is in RELAY_LOG; the sides take turns in blocks
//   bench_web idle PORT PID STREAMS SECONDS
//       opens STREAMS event streams and reads the first event of each;
//       prints "rss_before_kib rss_after_kib idle_cpu_ns idle_switches":
//       PID's resident memory before and after, and its CPU time and
//       context switches while the streams stay idle for SECONDS
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

int connect_tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) die("send");
        done += static_cast<size_t>(n);
    }
}

// An open GET /api/events: each event ends with an empty line, and the
// chunked framing around it has none of its own ("\r\n").
class EventStream {
  public:
    explicit EventStream(int port) : fd_(connect_tcp(port)) {
        send_all(fd_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ~EventStream() { close(fd_); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    int fd() const { return fd_; }
    // Reads what is there; true when it completed an event.
    bool read_event() {
        char buf[2048];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) die("event stream ended");
        pending_.append(buf, static_cast<size_t>(n));
        bool complete = false;
        for (size_t at; (at = pending_.find("\n\n")) != std::string::npos;) {
            pending_.erase(0, at + 2);
            complete = true;
        }
        return complete;
    }
    void wait_event() {
        while (!read_event()) {
        }
    }

  private:
    int fd_;
    std::string pending_;
};

std::string request(int fd, const char* command) {
    send_all(fd, command);
    char buf[128];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("control request");
    return std::string(buf, static_cast<size_t>(n));
}

int stream_round(int n, const char* control, int port) {
    const int changes = bench::connect_unix(control);
    const int watch = bench::connect_unix(control);
    if (changes < 0 || watch < 0) die(control);
    send_all(watch, "WATCH");
    EventStream events(port);
    char first[64] = {};
    if (recv(watch, first, sizeof first - 1, 0) <= 0) die("WATCH");
    events.wait_event();
    // Every command changes the step: one that does not sends no event.
    const int start = std::atoi(first) == 20 ? 1 : 0;
    bench::side_result result[2];
    for (int i = 0; i < n + 3; ++i) {
        const char* command = (i + start) % 2 == 0 ? "SET_VOLUME=20" : "SET_VOLUME=21";
        const int64_t t0 = now_ns();
        if (request(changes, command) != "SUCCESS") die("SET_VOLUME");
        int64_t at[2] = {-1, -1};
        while (at[0] < 0 || at[1] < 0) {
            pollfd p[2] = {{events.fd(), POLLIN, 0}, {watch, POLLIN, 0}};
            if (poll(p, 2, 5000) <= 0) die("no event within 5 s");
            if (at[0] < 0 && (p[0].revents & POLLIN) && events.read_event()) at[0] = now_ns();
            if (at[1] < 0 && (p[1].revents & POLLIN)) {
                char line[64];
                if (recv(watch, line, sizeof line, 0) <= 0) die("WATCH ended");
                at[1] = now_ns();
            }
        }
        // The first few warm both paths up.
        if (i < 3) continue;
        result[0].samples.push_back(at[0] - t0);
        result[1].samples.push_back(at[1] - t0);
    }
    close(changes);
    close(watch);
    bench::print_round(result, false);
    return 0;
}

int64_t api_call(int port, int step, bench::log_follower& relays) {
    char body[32];
    const int len = std::snprintf(body, sizeof body, "{\"step\":%d}", step);
    char head[256];
    std::snprintf(head, sizeof head,
                  "POST /api/step HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                  len, body);
    relays.skip();
    const int64_t t0 = now_ns();
    const int fd = connect_tcp(port);
    send_all(fd, head);
    const int64_t at = relays.next();
    if (at < 0) die("no relay byte from the API call");
    char buf[512];
    if (recv(fd, buf, sizeof buf, 0) < 12 || std::strncmp(buf, "HTTP/1.1 200", 12) != 0)
        die("API call");
    close(fd);
    return at - t0;
}

int64_t command_call(const std::vector<std::string>& cmd, int step, bench::log_follower& relays) {
    std::vector<std::string> args = cmd;
    const std::string value = std::to_string(step);
    for (std::string& a : args) {
        for (size_t at; (at = a.find("%V")) != std::string::npos;) a.replace(at, 2, value);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    relays.skip();
    const int64_t t0 = now_ns();
    const pid_t pid = bench::spawn_quiet(argv.data());
    const int64_t at = relays.next();
    bench::wait_exit(pid);
    if (at < 0) die("no relay byte from the command");
    return at - t0;
}

int api_round(const int (&order)[2], int n, int port, const char* relay_log,
              const std::vector<std::string>& cmd) {
    bench::log_follower relays(relay_log);
    int step[2] = {20, 20};
    auto one = [&](int side) {
        step[side] = step[side] == 20 ? 21 : 20;
        return side == 0 ? api_call(port, step[side], relays)
                         : command_call(cmd, step[side], relays);
    };
    for (const int s : order) {
        for (int i = 0; i < 3; ++i) one(s);
    }
    bench::side_result result[2];
    for (int i = 0; i < n; ++i) {
        for (const int s : bench::block_order(order, i)) result[s].samples.push_back(one(s));
    }
    bench::print_round(result, false);
    return 0;
}

long rss_kib(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) die(path);
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    }
    std::fclose(f);
    return kib;
}

long switches(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (!dir) die(path);
    long total = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char status[sizeof path + sizeof e->d_name + 16];
        std::snprintf(status, sizeof status, "%s/%s/status", path, e->d_name);
        FILE* f = std::fopen(status, "re");
        if (!f) continue;
        char line[256];
        long v;
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1) {
                total += v;
            }
        }
        std::fclose(f);
    }
    closedir(dir);
    return total;
}

int idle(int port, pid_t pid, int count, int seconds) {
    const long before = rss_kib(pid);
    std::vector<EventStream*> streams;
    for (int i = 0; i < count; ++i) streams.push_back(new EventStream(port));
    for (EventStream* s : streams) s->wait_event();
    const long after = rss_kib(pid);
    const int64_t cpu0 = bench::cpu_ns(pid);
    const long sw0 = switches(pid);
    bench::pause_us(seconds * 1000000);
    const int64_t cpu = bench::cpu_ns(pid) - cpu0;
    const long sw = switches(pid) - sw0;
    std::printf("%ld %ld %lld %ld\n", before, after, static_cast<long long>(cpu), sw);
    for (EventStream* s : streams) delete s;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int order[2];
    if (argc == 6 && std::strcmp(argv[1], "stream") == 0 && bench::parse_order(argv[2], order)) {
        return stream_round(std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    }
    if (argc >= 7 && std::strcmp(argv[1], "api") == 0 && bench::parse_order(argv[2], order)) {
        return api_round(order, std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                         std::vector<std::string>(argv + 6, argv + argc));
    }
    if (argc == 6 && std::strcmp(argv[1], "idle") == 0) {
        return idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    std::fprintf(stderr, "usage: bench_web stream|api|idle ... (see the source)\n");
    return 2;
}
