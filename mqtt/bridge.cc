/*
 * Carries commands from MQTT to the volume daemon and the daemon's state back, in one poll loop.
 * Incoming messages are only checked and put into a ring, from which request_step sends one at a
 * time, in order. Replies just settle a command: the state that gets published comes from the
 * separate watch stream. Each pass of run first calls the step functions without events, so that
 * due work is done, then sleeps until due_ms or a descriptor and hands over what poll reported.
 */
#include "mqtt/bridge.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"

namespace {

constexpr char kProgram[] = "tessvol-mqtt";
// How long a request waits for its reply, and a stop for the broker to
// take the last availability message.
constexpr long long kReplyMs = 2000;
constexpr int kStopMs = 2000;
// A daemon whose backlog is full is asked again this much later.
constexpr long long kBacklogRetryMs = 50;

// The payload for a report: printable ASCII as it is, anything else as \xNN,
// cut to its first 32 bytes.
void printable(const void* payload, int len, char (&out)[4 * kMaxPayload + 8]) {
    // Unsigned, so that 0xff prints as \xff and is not sign-extended. At worst 32 bytes take 4
    // characters each, 128, which leaves room in the 136 for the dots and the terminator.
    const auto* bytes = static_cast<const unsigned char*>(payload);
    size_t at = 0;
    const int shown = len > static_cast<int>(kMaxPayload) ? static_cast<int>(kMaxPayload) : len;
    for (int i = 0; i < shown; ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[at++] = static_cast<char>(c);
        } else {
            at += static_cast<size_t>(std::snprintf(out + at, sizeof out - at, "\\x%02x", c));
        }
    }
    std::snprintf(out + at, sizeof out - at, "%s", len > shown ? "..." : "");
}

// Why a connect to the daemon failed: for -EPERM, who serves its socket.
const char* connect_error(int rc, const ControlSocket& socket, const ConnectFailure& failure,
                          char (&out)[256]) {
    if (rc != -EPERM) return std::strerror(-rc);
    return untrusted_server_text(socket, failure.server, out, sizeof out);
}

}  // namespace

Bridge::Bridge(const BridgeConfig& config, const ControlSocket& socket, const char* version)
    : topics_(config.prefix), broker_(config, topics_, *this), watch_(socket), requests_(socket) {
    if (config.discovery) discovery_ = discovery_messages(config, topics_, version);
}

void Bridge::broker_connected() {
    // A new connection gets everything again: the false flag overrides the comparison with
    // published_, and -1 equals neither 0 nor 1. State goes before availability, as in watch_step.
    state_published_ = false;
    availability_published_ = -1;
    for (const std::string* topic : {&topics_.step_set, &topics_.mute_set, &topics_.command}) {
        broker_.subscribe(*topic);
    }
    for (const RetainedMessage& m : discovery_) broker_.publish(m.topic, m.payload);
    publish_state();
    publish_availability();
}

void Bridge::publish_state() {
    if (!daemon_up_ || !broker_.connected()) return;
    // Only what changed; the broker keeps the rest.
    if (!state_published_ || state_.step != published_.step) {
        char step[4];
        std::snprintf(step, sizeof step, "%d", state_.step);
        if (!broker_.publish(topics_.step, step)) return;
    }
    if (!state_published_ || state_.muted != published_.muted) {
        if (!broker_.publish(topics_.mute, state_.muted ? kMuted : kSoundOn)) return;
    }
    published_ = state_;
    state_published_ = true;
}

void Bridge::publish_availability() {
    // A stream still waiting for its first state is neither: the answer is
    // a moment away, and "offline" then would only flicker.
    if (!daemon_up_ && watch_.is_open()) return;
    const int up = daemon_up_ ? 1 : 0;
    if (up == availability_published_ || !broker_.connected()) return;
    if (broker_.publish(topics_.availability, up != 0 ? kOnline : kOffline)) {
        availability_published_ = up;
    }
}

void Bridge::broker_message(const mosquitto_message& message) {
    CommandTopic topic;
    if (!topics_.command_of(message.topic, topic)) return;
    char shown[4 * kMaxPayload + 8];
    printable(message.payload, message.payloadlen, shown);
    // A retained command would act again at every start of the bridge.
    if (message.retain) {
        std::fprintf(stderr, "%s: dropped a retained command on %s: \"%s\"\n", kProgram,
                     message.topic, shown);
        return;
    }
    Request request;
    const char* why = parse_command(topic, static_cast<const char*>(message.payload),
                                    static_cast<size_t>(message.payloadlen), request);
    if (why != nullptr) {
        std::fprintf(stderr, "%s: dropped the command on %s: %s: \"%s\"\n", kProgram, message.topic,
                     why, shown);
        return;
    }
    // The head stays queued while its request is under way, so it counts here too. When full, the
    // newest command is the one dropped.
    if (queued_ == kQueued) {
        std::fprintf(stderr, "%s: dropped the command %s: %zu commands wait for the daemon\n",
                     kProgram, request.text, kQueued);
        return;
    }
    queue_[(queue_head_ + queued_) % kQueued] = request;
    ++queued_;
}

void Bridge::daemon_lost(const char* reason, long long now_ms) {
    const bool was_up = daemon_up_;
    // Both the close and the cleared flag must precede publish_availability, which holds "offline"
    // back while a stream without a state is open.
    watch_.close();
    daemon_up_ = false;
    // A stream that lasted until its first state was a connection: the
    // next try comes at once.
    if (was_up) watch_backoff_.reset();
    watch_due_ms_ = now_ms + watch_backoff_.next_ms();
    // One report per outage: failed retries after it stay silent until watch_step sees a state and
    // clears daemon_reported_.
    if (was_up || !daemon_reported_) {
        std::fprintf(stderr, "%s: daemon at %s: %s; trying again\n", kProgram,
                     watch_.socket().path(), reason);
        daemon_reported_ = true;
    }
    publish_availability();
}

void Bridge::watch_step(short revents, long long now_ms) {
    if (!watch_.is_open()) {
        if (now_ms < watch_due_ms_) return;
        const int rc = watch_.start();
        if (rc == -EAGAIN) {
            watch_due_ms_ = now_ms + kBacklogRetryMs;
        } else if (rc < 0) {
            char why[256];
            daemon_lost(connect_error(rc, watch_.socket(), watch_.connect_failure(), why), now_ms);
        }
        return;
    }
    if (revents == 0) return;
    bool changed = false;
    const auto drained = watch_.drain([&](State s) {
        state_ = s;
        changed = true;
    });
    // Only the last state counts: those before it are already history.
    if (changed) {
        if (!daemon_up_) {
            daemon_up_ = true;
            if (daemon_reported_) {
                std::fprintf(stderr, "%s: daemon at %s back\n", kProgram, watch_.socket().path());
            }
            daemon_reported_ = false;
        }
        publish_state();
        publish_availability();
    }
    // Checked after the state, since one drain can bring both. A first line followed at once by
    // the end still sets daemon_up_, so daemon_lost treats it as a connection that ended.
    if (drained == WatchStream::Drained::closed) {
        daemon_lost(daemon_up_ ? "the stream ended" : "no WATCH stream", now_ms);
    }
}

// Retires the head, whether it succeeded (null) or failed; a failed command is not tried again.
// Needs a command in the queue, as queued_ is lowered unchecked.
void Bridge::request_done(const char* problem) {
    if (problem != nullptr) {
        std::fprintf(stderr, "%s: command %s: %s\n", kProgram, queue_[queue_head_].text, problem);
    }
    queue_head_ = (queue_head_ + 1) % kQueued;
    --queued_;
}

void Bridge::start_request(long long now_ms) {
    // -1 means no retry is pending; request_step's loop takes a time set below as the sign to
    // stop. Of the failures, only -EAGAIN keeps the command at the head.
    request_retry_ms_ = -1;
    const int rc = requests_.start(queue_[queue_head_].text);
    if (rc == 0) {
        request_deadline_ms_ = now_ms + kReplyMs;
    } else if (rc == -EAGAIN) {
        request_retry_ms_ = now_ms + kBacklogRetryMs;
    } else {
        char why[256];
        request_done(connect_error(rc, requests_.socket(), requests_.connect_failure(), why));
    }
}

void Bridge::request_step(short revents, long long now_ms) {
    if (requests_.waiting()) {
        if (revents != 0) {
            char reply[32];
            const ssize_t n = requests_.finish(reply, sizeof reply);
            if (n >= 0) {
                request_done(std::strcmp(reply, "FAILURE") == 0 ? "the daemon answered FAILURE"
                                                                : nullptr);
            } else if (n != -EAGAIN) {
                request_done(std::strerror(static_cast<int>(-n)));
            } else if (!requests_.waiting()) {
                // -EAGAIN with waiting() still true just means no reply yet. Here the request is
                // no longer under way, so the same command is started again after 50 ms.
                request_retry_ms_ = now_ms + kBacklogRetryMs;
            }
        } else if (now_ms >= request_deadline_ms_) {
            // Silence does not prove that the command had no effect; if it had, the watch stream
            // reports the change.
            requests_.cancel();
            request_done("no reply from the daemon within 2 seconds");
        }
    }
    // Starts one request and stops, unless a start fails outright: that command is dropped and the
    // next follows. With three queued and each connect refused, all three are reported and gone in
    // one pass.
    while (queued_ > 0 && !requests_.waiting() &&
           (request_retry_ms_ < 0 || now_ms >= request_retry_ms_)) {
        start_request(now_ms);
        if (request_retry_ms_ >= 0) break;
    }
}

long long Bridge::due_ms() const {
    long long due = broker_.due_ms();
    auto earlier = [&](long long t) {
        if (t < due) due = t;
    };
    // Each condition mirrors the one under which a step acts on that time. A time left out would
    // be slept through; one the steps ignore, such as a past watch_due_ms_ with the stream open,
    // would make poll return at once, over and over.
    if (!watch_.is_open()) earlier(watch_due_ms_);
    if (requests_.waiting()) earlier(request_deadline_ms_);
    if (queued_ > 0 && !requests_.waiting() && request_retry_ms_ >= 0) earlier(request_retry_ms_);
    return due;
}

int Bridge::run(int signal_fd) {
    for (;;) {
        const long long now_ms = monotonic_ms();
        broker_.step(0, now_ms);
        watch_step(0, now_ms);
        request_step(0, now_ms);

        enum { kSignal, kBroker, kWatch, kRequest, kCount };
        pollfd fds[kCount] = {
            {signal_fd, POLLIN, 0},
            {broker_.fd(), broker_.poll_events(), 0},
            {watch_.fd(), POLLIN, 0},
            // An idle kept connection is not watched: the daemon's end of
            // it would wake us until the next request finds it closed.
            {requests_.waiting() ? requests_.fd() : -1, POLLIN, 0},
        };
        const long long wait = due_ms() - monotonic_ms();
        // One ms is added so as not to wake just before the time: 20 gives 21. The cap of an hour
        // keeps the value within int; waking early only costs a pass.
        const int timeout = wait <= 0 ? 0 : wait > 3600000 ? 3600000 : static_cast<int>(wait + 1);
        const int n = poll(fds, kCount, timeout);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
            return 1;
        }
        if (n <= 0) continue;
        if (fds[kSignal].revents != 0) {
            signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
        }
        // Taken anew, as poll may have slept: after 1500 ms, a deadline set from now_ms would
        // leave a request 500 ms of its 2000.
        const long long then_ms = monotonic_ms();
        if (fds[kBroker].fd >= 0 && fds[kBroker].revents != 0) {
            broker_.step(fds[kBroker].revents, then_ms);
        }
        if (fds[kWatch].fd >= 0 && fds[kWatch].revents != 0) {
            watch_step(fds[kWatch].revents, then_ms);
        }
        if (fds[kRequest].fd >= 0 && fds[kRequest].revents != 0) {
            request_step(fds[kRequest].revents, then_ms);
        }
    }
    // Commands still queued are not sent.
    watch_.close();
    requests_.close();
    broker_.stop(kStopMs);
    return 0;
}
