#include "mqtt/broker_link.h"

#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"

namespace {

constexpr char kProgram[] = "tessvol-mqtt";
// A connection that lasted this long was no flapping one: the next loss is
// tried again at once. (Two bridges with one client id throw each other
// out at every connection.)
constexpr long long kLastedMs = 10000;

// The address families the host name resolves to, in the resolver's order.
int address_families(const std::string& host, int (&families)[2]) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return 0;
    int count = 0;
    for (const addrinfo* a = found; a != nullptr && count < 2; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            (count == 0 || families[0] != a->ai_family)) {
            families[count++] = a->ai_family;
        }
    }
    freeaddrinfo(found);
    return count;
}

const char* mosquitto_reason(int rc) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

}  // namespace

BrokerLink::BrokerLink(const BridgeConfig& config, const Topics& topics, Events& events)
    : config_(config), topics_(topics), events_(events) {}

BrokerLink::~BrokerLink() {
    drop();
}

int BrokerLink::fd() const {
    return mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
}

short BrokerLink::poll_events() const {
    if (fd() < 0) return 0;
    return static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
}

long long BrokerLink::due_ms() const {
    if (mosq_ == nullptr) return retry_ms_;
    // libmosquitto pings once a keep-alive has passed since it last sent or
    // since it last received, counting in whole seconds: one second more
    // makes sure it is due. (Commands come at QoS 0, so a read never sends.)
    const long long since = last_sent_ms_ < last_received_ms_ ? last_sent_ms_ : last_received_ms_;
    return since + (config_.keepalive + 1) * 1000LL;
}

void BrokerLink::drop() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    connected_ = false;
}

void BrokerLink::lost(const char* reason, long long now_ms) {
    const bool was_connected = connected_;
    drop();
    if (!was_connected && families_ > 1) {
        family_turn_ = (family_turn_ + 1) % families_;
        // The host's other family at once; only a round of both that
        // failed waits and is reported.
        if (++failed_in_round_ < families_) {
            retry_ms_ = now_ms;
            return;
        }
    }
    failed_in_round_ = 0;
    if (was_connected && now_ms - connected_ms_ >= kLastedMs) backoff_.reset();
    retry_ms_ = now_ms + backoff_.next_ms();
    if (was_connected || !reported_loss_) {
        std::fprintf(stderr, "%s: broker %s:%d: %s; trying again, at most %lld seconds apart\n",
                     kProgram, config_.host.c_str(), config_.broker_port(), reason,
                     kLongestRetryMs / 1000);
        reported_loss_ = true;
    }
}

void BrokerLink::start_try(long long now_ms) {
    drop();
    refused_ = 0;
    // A fresh handle for every try: nothing of a broken connection is
    // carried over (the state is published anew on every connection).
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) return lost(std::strerror(errno), now_ms);
    // Each message is small and wanted at once.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_publish_callback_set(mosq_, on_publish);
    int rc = mosquitto_will_set(mosq_, topics_.availability.c_str(),
                                static_cast<int>(sizeof kOffline - 1), kOffline, 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
        rc = mosquitto_username_pw_set(
            mosq_, config_.username.c_str(),
            config_.password.empty() ? nullptr : config_.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !config_.cafile.empty()) {
        rc = mosquitto_tls_set(mosq_, config_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // An asynchronous connect keeps to the first address it could start
        // one to, the one refused a moment later included: with a host of
        // both families (localhost, often), a broker that listens on one
        // only would never be reached. Binding to one family's wildcard
        // address makes libmosquitto pass over the other's addresses; the
        // families take turns.
        int families[2];
        families_ = address_families(config_.host, families);
        const char* bind_address = nullptr;
        if (families_ > 1) {
            family_turn_ %= families_;
            bind_address = families[family_turn_] == AF_INET6 ? "::" : "0.0.0.0";
        }
        rc = mosquitto_connect_bind_async(mosq_, config_.host.c_str(), config_.broker_port(),
                                          config_.keepalive, bind_address);
    }
    if (rc != MOSQ_ERR_SUCCESS) return lost(mosquitto_reason(rc), now_ms);
    sent(now_ms);
    received(now_ms);
    if (fd() < 0) lost("connection closed", now_ms);
}

void BrokerLink::step(short revents, long long now_ms) {
    if (mosq_ == nullptr) {
        if (now_ms >= retry_ms_) start_try(now_ms);
        return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        received(now_ms);
        const int rc = mosquitto_loop_read(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (refused_ != 0) return lost(mosquitto_connack_string(refused_), now_ms);
            return lost(mosquitto_reason(rc), now_ms);
        }
        // A try that fails before the broker answers (a refused TCP
        // connection, a TLS handshake cut short) reads as nothing at all.
        int pending = 0;
        if ((revents & (POLLHUP | POLLERR)) != 0 && fd() >= 0 &&
            ioctl(fd(), FIONREAD, &pending) == 0 && pending == 0) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len);
            return lost(err != 0 ? std::strerror(err) : "connection closed", now_ms);
        }
    }
    if (mosq_ != nullptr && (revents & POLLOUT) != 0) {
        sent(now_ms);
        const int rc = mosquitto_loop_write(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS) return lost(mosquitto_reason(rc), now_ms);
    }
    if (mosq_ != nullptr && now_ms >= due_ms()) {
        // It has pinged now (or given up on a broker that did not answer
        // the last ping).
        sent(now_ms);
        received(now_ms);
        const int rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS) return lost(mosquitto_reason(rc), now_ms);
    }
    if (mosq_ != nullptr && fd() < 0)
        lost(connected_ ? "connection lost" : "connection closed", now_ms);
}

bool BrokerLink::publish(const std::string& topic, const std::string& payload) {
    if (!connected_) return false;
    sent(monotonic_ms());
    // QoS 0: the connection itself is reliable, and after a new one
    // everything is published again. A QoS 1 acknowledgement would leave
    // the broker with data unacknowledged by us, and its next command
    // waiting for our delayed ACK (Nagle's rule): 40 ms on Linux.
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, true) == MOSQ_ERR_SUCCESS;
}

bool BrokerLink::subscribe(const std::string& topic) {
    if (!connected_) return false;
    sent(monotonic_ms());
    // QoS 0: a command is delivered at most once. A volume step repeated
    // after a lost acknowledgement would be worse than one lost.
    return mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0) == MOSQ_ERR_SUCCESS;
}

void BrokerLink::on_connect(mosquitto*, void* self, int rc) {
    auto* link = static_cast<BrokerLink*>(self);
    if (rc != 0) {
        // libmosquitto ends the connection itself after this.
        link->refused_ = rc;
        return;
    }
    link->connected_ = true;
    link->failed_in_round_ = 0;
    link->connected_ms_ = monotonic_ms();
    if (link->reported_loss_) {
        std::fprintf(stderr, "%s: connected to broker %s:%d again\n", kProgram,
                     link->config_.host.c_str(), link->config_.broker_port());
    }
    link->reported_loss_ = false;
    link->events_.broker_connected();
}

void BrokerLink::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    static_cast<BrokerLink*>(self)->events_.broker_message(*message);
}

void BrokerLink::on_publish(mosquitto*, void* self, int mid) {
    auto* link = static_cast<BrokerLink*>(self);
    if (mid == link->stop_mid_) link->stop_acknowledged_ = true;
}

void BrokerLink::stop(int timeout_ms) {
    if (!connected_) return drop();
    const long long deadline = monotonic_ms() + timeout_ms;
    // A clean disconnect leaves the last will unsent: say it ourselves.
    bool disconnecting = mosquitto_publish(mosq_, &stop_mid_, topics_.availability.c_str(),
                                           static_cast<int>(sizeof kOffline - 1), kOffline, 1,
                                           true) != MOSQ_ERR_SUCCESS;
    for (;;) {
        if (stop_acknowledged_ && !disconnecting) {
            disconnecting = true;
            if (mosquitto_disconnect(mosq_) != MOSQ_ERR_SUCCESS) break;
        }
        const int fd = mosquitto_socket(mosq_);
        const long long left = deadline - monotonic_ms();
        if (fd < 0 || left <= 0 || (disconnecting && !mosquitto_want_write(mosq_))) break;
        pollfd p{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
        if ((p.revents & POLLOUT) != 0 && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
    drop();
}
