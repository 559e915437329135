// The MQTT bridge's figures (bench/mqtt.sh). In every mode one round
// measures N samples of each side, the sides taking turns in blocks, and
// prints "A median p99 cpu  B median p99 cpu" in ns (cpu: the bridge's per
// sample). B is the floor: a message on a topic of the driver's own, from
// its publish until the driver's subscriber (what mosquitto_sub does) has
// it through the same broker.
//   bench_mqtt command ORDER N PORT PREFIX RELAY_LOG BRIDGE_PID
//       A: a command published on PREFIX/step/set (20 and 21 by turns), from
//       the publish to its relay byte in RELAY_LOG. Publisher and subscriber
//       are connections made once, as a home automation server holds them.
//   bench_mqtt command-pub ORDER N PORT PREFIX RELAY_LOG BRIDGE_PID
//       the same with each message, of both sides, sent by a mosquitto_pub
//       run of its own, timed from its start.
//   bench_mqtt state ORDER N PORT PREFIX RELAY_LOG BRIDGE_PID CONTROL_SOCKET
//       A: a change made on a control connection to the daemon whose board
//       logs to RELAY_LOG (SET_VOLUME, 20 and 21 by turns), from its relay
//       byte (the daemon's own time stamp) until the subscriber has its
//       PREFIX/step message.
//   bench_mqtt state-pub ...
//       the same, the floor's messages sent by mosquitto_pub runs.
#include <mosquitto.h>

#include <optional>

#include "bench_util.h"

namespace {

using bench::die;
using bench::now_ns;

constexpr char kFloorTopic[] = "bench/floor";

class Client {
  public:
    explicit Client(int port, const char* id) {
        mosq_ = mosquitto_new(id, true, this);
        if (mosq_ == nullptr) die("mosquitto_new");
        mosquitto_message_callback_set(mosq_, on_message);
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Client*>(self)->subscribed_ = true;
        });
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            if (rc != 0) die("CONNACK");
            static_cast<Client*>(self)->connected_ = true;
        });
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) die("connect");
        wait_for([&] { return connected_; });
    }
    ~Client() { mosquitto_destroy(mosq_); }

    // Waits for the broker's acknowledgement.
    void subscribe(const std::string& topic) {
        if (mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) {
            die("subscribe");
        }
        subscribed_ = false;
        wait_for([&] { return subscribed_; });
    }
    void publish(const std::string& topic, const std::string& payload) {
        if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 0, false) != MOSQ_ERR_SUCCESS) {
            die("publish");
        }
    }
    // Reads until a message on topic with payload has come; its arrival.
    int64_t wait_message(const std::string& topic, const std::string& payload) {
        return wait_for([&] { return got_ && topic_ == topic && payload_ == payload; });
    }
    // Reads until a message on topic has come; its payload.
    std::string wait_topic(const std::string& topic) {
        wait_for([&] { return got_ && topic_ == topic; });
        return payload_;
    }
    int fd() const { return mosquitto_socket(mosq_); }

  private:
    template <class Done>
    int64_t wait_for(Done&& done) {
        got_ = false;
        for (;;) {
            if (mosquitto_want_write(mosq_) && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) {
                die("write to the broker");
            }
            pollfd p{fd(), POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) die("nothing from the broker within 5 s");
            if (mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS) die("read from the broker");
            const int64_t at = now_ns();
            if (done()) return at;
            got_ = false;
        }
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
        auto* c = static_cast<Client*>(self);
        c->topic_ = m->topic;
        c->payload_.assign(static_cast<const char*>(m->payload),
                           static_cast<size_t>(m->payloadlen));
        c->got_ = true;
    }

    mosquitto* mosq_ = nullptr;
    std::string topic_;
    std::string payload_;
    bool got_ = false;
    bool subscribed_ = false;
    bool connected_ = false;
};

// mosquitto_pub, started for one message: its start time.
int64_t run_pub(int port, const std::string& topic, const std::string& payload, pid_t& pid) {
    const std::string p = std::to_string(port);
    const char* argv[] = {"mosquitto_pub", "-h", "127.0.0.1",     "-p",   p.c_str(), "-t",
                          topic.c_str(),   "-m", payload.c_str(), nullptr};
    const int64_t t0 = now_ns();
    pid = bench::spawn_quiet(const_cast<char* const*>(argv));
    return t0;
}

std::string request(int fd, const char* command) {
    if (write(fd, command, std::strlen(command)) < 0) die("request");
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) die("reply");
    return std::string(buf, static_cast<size_t>(n));
}

int round(const std::string& mode, const int (&order)[2], int n, int port,
          const std::string& prefix, const char* target, const char* control_path, pid_t bridge) {
    Client pub(port, "bench-pub");
    Client sub(port, "bench-sub");
    sub.subscribe(kFloorTopic);
    sub.subscribe(prefix + "/step");
    // The bridge is online: the broker has its step. Every sample changes
    // it, so that each has its state message.
    int step = std::atoi(sub.wait_topic(prefix + "/step").c_str());

    const bool spawned = mode == "command-pub" || mode == "state-pub";
    const bool state = mode == "state" || mode == "state-pub";
    bench::log_follower relays(target);
    const int control = state ? bench::connect_unix(control_path) : -1;
    if (state && control < 0) die(control_path);

    int floor_count = 0;
    auto one = [&](int side) -> int64_t {
        if (side == 1) {
            const std::string payload = std::to_string(++floor_count);
            if (!spawned) {
                const int64_t t0 = now_ns();
                pub.publish(kFloorTopic, payload);
                return sub.wait_message(kFloorTopic, payload) - t0;
            }
            pid_t pid;
            const int64_t t0 = run_pub(port, kFloorTopic, payload, pid);
            const int64_t at = sub.wait_message(kFloorTopic, payload);
            bench::wait_exit(pid);
            return at - t0;
        }
        step = step == 20 ? 21 : 20;
        const std::string value = std::to_string(step);
        relays.skip();
        if (state) {
            const std::string set = "SET_VOLUME=" + value;
            if (request(control, set.c_str()) != "SUCCESS") die("SET_VOLUME");
            const int64_t changed = relays.next();
            if (changed < 0) die("no relay byte from the change");
            return sub.wait_message(prefix + "/step", value) - changed;
        }
        if (!spawned) {
            const int64_t t0 = now_ns();
            pub.publish(prefix + "/step/set", value);
            const int64_t at = relays.next();
            if (at < 0) die("no relay byte from the command");
            // Its state message, so that it is not taken for a later one.
            sub.wait_message(prefix + "/step", value);
            return at - t0;
        }
        pid_t pid;
        const int64_t t0 = run_pub(port, prefix + "/step/set", value, pid);
        const int64_t at = relays.next();
        bench::wait_exit(pid);
        if (at < 0) die("no relay byte from the command");
        sub.wait_message(prefix + "/step", value);
        return at - t0;
    };
    for (const int s : order) {
        for (int i = 0; i < 3; ++i) one(s);
    }
    bench::side_result result[2];
    const int per_block = n / bench::kBlocks > 0 ? n / bench::kBlocks : 1;
    for (int block = 0; block < bench::kBlocks; ++block) {
        for (const int s : bench::block_order(order, block)) {
            const int64_t cpu0 = bench::cpu_ns(bridge);
            for (int i = 0; i < per_block; ++i) result[s].samples.push_back(one(s));
            result[s].cpu_ns += bench::cpu_ns(bridge) - cpu0;
        }
    }
    if (control >= 0) close(control);
    bench::print_round(result, true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int order[2];
    if (argc >= 8 && bench::parse_order(argv[2], order)) {
        const std::string mode = argv[1];
        const bool state = mode == "state" || mode == "state-pub";
        if (mode == "command" || mode == "command-pub" || (state && argc == 9)) {
            mosquitto_lib_init();
            const int rc =
                round(mode, order, std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6],
                      argc == 9 ? argv[8] : nullptr, static_cast<pid_t>(std::atoi(argv[7])));
            mosquitto_lib_cleanup();
            return rc;
        }
    }
    std::fprintf(stderr, "usage: see the head of bench_mqtt.cc\n");
    return 2;
}
