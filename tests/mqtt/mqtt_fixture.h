// A real mosquitto broker on loopback with a port of its own, a second MQTT
// client for the test's side, and tessvol-mqtt as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

struct mosquitto;
struct mosquitto_message;

namespace tt {

class Broker {
  public:
    explicit Broker(std::string dir);  // its files go to DIR/mosquitto.*
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // The loopback address it listens on: 127.0.0.1 or ::1.
    std::string address = "127.0.0.1";
    // Lines for the listener (password_file...).
    std::string listener_options;
    // When set: a second listener of its own port with these lines
    // (cafile, certfile, keyfile for TLS).
    std::string second_listener_options;
    // Starts mosquitto and waits until it accepts connections; the first
    // start picks a free port, later ones take the same.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();  // SIGTERM, wait
    void kill();  // SIGKILL, wait
    void signal(int sig) const;
    int port() const { return port_; }
    int second_port() const { return second_port_; }
    std::string log() const;

  private:
    bool start_on(int port, std::chrono::milliseconds timeout);
    std::string dir_;
    int port_ = 0;
    int second_port_ = 0;
    pid_t pid_ = -1;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
    uint64_t ns = 0;  // CLOCK_MONOTONIC on arrival
};

// The test's own client, on libmosquitto's thread: records every message of
// its subscriptions.
class MqttProbe {
  public:
    explicit MqttProbe(int port, const std::string& username = "", const std::string& password = "",
                       const std::string& address = "127.0.0.1");
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    bool connected() const;
    // Waits for the broker's acknowledgement.
    bool subscribe(const std::string& pattern);
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);

    std::vector<MqttMessage> messages() const;
    size_t count() const;
    // Waits for a message on topic (with payload, when given) among those
    // from index `from` on; its index.
    std::optional<size_t> wait_for(const std::string& topic,
                                   const std::optional<std::string>& payload = std::nullopt,
                                   size_t from = 0,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The payload of the last message on topic, if any.
    std::optional<std::string> last(const std::string& topic) const;
    // Everything under a topic filter, in order.
    std::vector<MqttMessage> under(const std::string& prefix) const;

  private:
    static void on_connect(mosquitto*, void*, int);
    static void on_message(mosquitto*, void*, const mosquitto_message*);
    static void on_subscribe(mosquitto*, void*, int, int, const int*);
    static void on_publish(mosquitto*, void*, int);
    bool wait_mid(int mid, std::chrono::milliseconds timeout);

    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<MqttMessage> messages_;
    std::vector<int> acknowledged_;
};

// tessvol-mqtt with the configuration file DIR/NAME.conf; output in
// DIR/NAME.err. The destructor kills one still running.
class BridgeProcess {
  public:
    BridgeProcess(const ScopedTempDir& dir, const std::string& name = "bridge");
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    const std::string& config_path() const { return config_path_; }
    // Writes the configuration, mode 0600.
    void configure(const std::string& text) const;
    void start(const std::vector<std::string>& args = {});
    void signal(int sig) const;
    ProcessResult wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running() const;
    pid_t pid() const { return pid_; }
    std::string err() const;
    bool wait_for_err(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Voluntary and involuntary context switches of all its threads.
    long context_switches() const;

  private:
    std::string config_path_;
    std::string err_path_;
    pid_t pid_ = -1;
};

// A configuration for a bridge of board `id` on the broker at port, its
// daemon at socket; more lines after it.
std::string bridge_config(int port, const std::string& id, const std::string& socket,
                          const std::string& more = "");

}  // namespace tt
