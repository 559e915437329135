#include "event_loop.h"

#include <sys/select.h>

#include "control/control_server.h"
#include "lirc/lirc_input.h"
#include "signals.h"
#include "common/clock.h"

void run_event_loop(ControlServer& server, LircInput* lirc, const sigset_t& wait_mask) {
    while (!stop_requested()) {
        // The nearer of lircd's next try and the end of a pause in
        // accepting; none while neither is due, so an idle daemon never wakes.
        timespec wait;
        bool timed = lirc != nullptr && lirc->reconnect(wait);
        timespec pause_left;
        if (server.accept_paused(pause_left) && (!timed || before(pause_left, wait))) {
            wait = pause_left;
            timed = true;
        }

        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        server.watch(readable, highest);
        server.watch_writable(writable, highest);
        const int lirc_fd = lirc != nullptr ? lirc->watch_fd() : -1;
        if (lirc_fd >= 0) {
            FD_SET(lirc_fd, &readable);
            if (lirc_fd > highest) highest = lirc_fd;
        }

        // The loop's signals are blocked everywhere but inside this wait, so
        // one that arrives after the test of the flag still ends the wait,
        // and an ended command is seen here without any polling.
        const int ready = pselect(highest + 1, &readable, &writable, nullptr,
                                  timed ? &wait : nullptr, &wait_mask);
        if (lirc != nullptr) lirc->reap_commands();
        if (ready <= 0) continue;

        // Everything that is ready is served in this cycle: a stream of
        // connections must not hold back a remote key.
        if (server.connection_waiting(readable)) server.accept_client();
        if (lirc_fd >= 0 && FD_ISSET(lirc_fd, &readable)) {
            if (lirc->take_keys() == LircInput::Answer::stop) return;
        }
        server.serve_clients(readable);
        server.serve_watchers(writable);
    }
}
