#include "web/daemon_link.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/backoff.h"
#include "common/clock.h"
#include "common/state.h"
#include "common/watch_stream.h"

namespace web {

namespace {

// A daemon that works answers within milliseconds; one that hangs must not
// hold the HTTP thread for long.
constexpr long long kReplyMs = 2000;

void tell_untrusted(const ControlSocket& socket, uid_t server, bool& told) {
    if (told) return;
    told = true;
    char text[256];
    std::fprintf(stderr, "tessvol-web: %s\n",
                 untrusted_server_text(socket, server, text, sizeof text));
}

}  // namespace

std::optional<Shown> DaemonControls::change(Action action, int value, Failure& reason) {
    // The slider's SET_STEP keeps mute as it is: a slider never un-mutes.
    const char* word = action == Action::set_step      ? "SET_STEP=%d"
                       : action == Action::step_up     ? "VOLUME_UP"
                       : action == Action::step_down   ? "VOLUME_DOWN"
                       : action == Action::set_mute    ? "SET_MUTE=%d"
                       : action == Action::toggle_mute ? "TOGGLE_MUTE"
                                                       : nullptr;
    if (!word) {
        reason = Failure::refused;
        return std::nullopt;
    }
    char command[32];
    std::snprintf(command, sizeof command, word, value);
    const Deadline deadline = Deadline::after_ms(kReplyMs);
    char reply[64];
    ssize_t n = connection_.request(command, reply, sizeof reply, deadline);
    if (n > 0 && std::strcmp(reply, "FAILURE") == 0) {
        reason = Failure::refused;
        return std::nullopt;
    }
    if (n > 0) n = connection_.request("GET_STATUS", reply, sizeof reply, deadline);
    State state;
    if (n > 0 && parse_status(reply, static_cast<size_t>(n), state)) {
        told_untrusted_ = false;
        return Shown{true, state.step, state.muted};
    }
    if (n == -EPERM)
        tell_untrusted(connection_.socket(), connection_.connect_failure().server, told_untrusted_);
    connection_.close();
    reason = Failure::not_connected;
    return std::nullopt;
}

void serve(const ControlSocket& socket, HttpServer& server, const std::atomic<bool>& stop,
           const sigset_t& waiting_mask) {
    // A restart is tried again at once, a daemon that stays away every
    // quarter second at first and every two seconds at most.
    Backoff backoff(250, 2000);
    WatchStream watch(socket);
    bool told_untrusted = false;
    long long retry_at = 0;  // monotonic ms of the next try while the stream is closed
    while (!stop.load()) {
        if (!watch.is_open() && monotonic_ms() >= retry_at) {
            const int rc = watch.start();
            if (rc == -EPERM)
                tell_untrusted(socket, watch.connect_failure().server, told_untrusted);
            if (rc < 0) retry_at = monotonic_ms() + backoff.next_ms();
        }
        // The earlier of the server's time-out and the next try.
        long long wait_ms = server.timeout_ms();
        if (!watch.is_open()) {
            const long long until_retry = std::max(0LL, retry_at - monotonic_ms());
            wait_ms = wait_ms < 0 ? until_retry : std::min(wait_ms, until_retry);
        }
        pollfd p[3] = {
            {server.fd(), POLLIN, 0}, {server.hangup_fd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        const timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1000000};
        const int ready =
            ppoll(p, watch.is_open() ? 3 : 2, wait_ms < 0 ? nullptr : &wait, &waiting_mask);
        if (ready < 0 && errno != EINTR) {
            std::perror("tessvol-web: ppoll");
            return;
        }
        if (watch.is_open() && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool had_state = false;
            State last;
            const auto drained = watch.drain([&](State state) {
                had_state = true;
                last = state;
            });
            // Only the last of what came at once: a stream may skip states,
            // never the last.
            if (had_state) {
                told_untrusted = false;
                backoff.reset();
                server.publish(Shown{true, last.step, last.muted});
            }
            if (drained == WatchStream::Drained::closed) {
                // Gone, restarted, or no WATCH: tried again at once the
                // first time, later after each break without a state.
                watch.close();
                server.publish(Shown{});
                retry_at = monotonic_ms() + backoff.next_ms();
            }
        }
        // A new state has been served already (publish runs the server).
        if (ready <= 0 || p[0].revents || p[1].revents) server.run();
    }
}

}  // namespace web
