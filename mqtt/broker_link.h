// The connection to the MQTT broker through libmosquitto, driven from the
// bridge's own poll loop: no thread of libmosquitto's, and no wake-up while
// idle but the keep-alive.
#pragma once

#include <mosquitto.h>

#include <string>

#include "common/backoff.h"
#include "mqtt/bridge_config.h"
#include "mqtt/topics.h"

class BrokerLink {
  public:
    static constexpr long long kLongestRetryMs = 60000;

    class Events {
      public:
        // CONNACK accepted: subscribe and publish everything retained anew.
        virtual void broker_connected() = 0;
        virtual void broker_message(const mosquitto_message& message) = 0;

      protected:
        ~Events() = default;
    };

    BrokerLink(const BridgeConfig& config, const Topics& topics, Events& events);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // -1 while there is no connection (or try) in progress.
    int fd() const;
    short poll_events() const;
    // The next time (monotonic ms) step() wants to run without a poll event:
    // the keep-alive, or the next try after a failure.
    long long due_ms() const;
    // Acts on poll's revents for fd() (0 when poll timed out), and starts a
    // try when one is due.
    void step(short revents, long long now_ms);

    bool connected() const { return connected_; }
    // A retained message; false when not connected.
    bool publish(const std::string& topic, const std::string& payload);
    bool subscribe(const std::string& topic);

    // Publishes `offline` on the availability topic, waits (at most
    // timeout_ms) for the broker to have it, and disconnects.
    void stop(int timeout_ms);

  private:
    void start_try(long long now_ms);
    void lost(const char* reason, long long now_ms);
    void drop();
    void sent(long long now_ms) { last_sent_ms_ = now_ms; }
    void received(long long now_ms) { last_received_ms_ = now_ms; }

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);
    static void on_publish(mosquitto*, void* self, int mid);

    const BridgeConfig& config_;
    const Topics& topics_;
    Events& events_;
    mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    bool reported_loss_ = false;
    // The host name's address families (0 when it did not resolve), the
    // one the next try takes, and the tries of this round that failed.
    int families_ = 0;
    int family_turn_ = 0;
    int failed_in_round_ = 0;
    int refused_ = 0;  // CONNACK's code when the broker refused us
    int stop_mid_ = -1;
    bool stop_acknowledged_ = false;
    // When libmosquitto last had the chance to send or receive: it pings
    // a keep-alive after the earlier of the two.
    long long last_sent_ms_ = 0;
    long long last_received_ms_ = 0;
    long long connected_ms_ = 0;  // when CONNACK came
    long long retry_ms_ = 0;      // when the next try is due
    Backoff backoff_{1000, kLongestRetryMs};
};
