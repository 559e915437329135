// The bridge between one board's daemon and the MQTT broker: the daemon's
// WATCH stream becomes retained state topics, messages on the command
// topics become requests on one request connection.
#pragma once

#include <mosquitto.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/backoff.h"
#include "common/control_socket.h"
#include "common/request_connection.h"
#include "common/state.h"
#include "common/watch_stream.h"
#include "mqtt/bridge_config.h"
#include "mqtt/broker_link.h"
#include "mqtt/command_payload.h"
#include "mqtt/discovery.h"
#include "mqtt/topics.h"

class Bridge final : private BrokerLink::Events {
  public:
    // socket and config must outlive the bridge.
    Bridge(const BridgeConfig& config, const ControlSocket& socket, const char* version);

    // Serves both sides until SIGINT or SIGTERM can be read from
    // signal_fd (a signalfd), then stops in order; the exit status.
    int run(int signal_fd);

  private:
    void broker_connected() override;
    void broker_message(const mosquitto_message& message) override;

    void publish_state();
    void publish_availability();
    void watch_step(short revents, long long now_ms);
    void daemon_lost(const char* reason, long long now_ms);
    void request_step(short revents, long long now_ms);
    void start_request(long long now_ms);
    void request_done(const char* problem);
    long long due_ms() const;

    Topics topics_;
    std::vector<RetainedMessage> discovery_;
    BrokerLink broker_;

    WatchStream watch_;
    Backoff watch_backoff_{250, 10000};
    long long watch_due_ms_ = 0;
    bool daemon_up_ = false;  // a state came on the stream that is open
    bool daemon_reported_ = false;
    State state_;

    // What the broker has from this connection; republished in full after
    // every connection.
    bool state_published_ = false;
    State published_;
    int availability_published_ = -1;  // 0 offline, 1 online, -1 neither yet

    // Commands in the order they came, waiting for the one request
    // connection: a fixed ring.
    static constexpr size_t kQueued = 16;
    RequestConnection requests_;
    Request queue_[kQueued] = {};
    size_t queue_head_ = 0;
    size_t queued_ = 0;
    long long request_deadline_ms_ = 0;
    long long request_retry_ms_ = -1;  // a full backlog: start again then
};
