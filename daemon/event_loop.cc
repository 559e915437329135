#include "event_loop.h"

#include <sys/select.h>

#include "control/control_server.h"
#include "lirc/lirc_input.h"
#include "signals.h"

void run_event_loop(ControlServer& server, LircInput* lirc, const sigset_t& wait_mask) {
    while (!stop_requested()) {
        timespec retry;
        const bool lirc_retrying = lirc != nullptr && lirc->reconnect(retry);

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

        // The stop signals are blocked everywhere but inside this wait, so
        // one that arrives after the test of the flag still ends the wait.
        const int ready = pselect(highest + 1, &readable, &writable, nullptr,
                                  lirc_retrying ? &retry : nullptr, &wait_mask);
        if (ready <= 0) continue;

        if (server.connection_waiting(readable)) {
            server.accept_client();
        } else if (lirc_fd >= 0 && FD_ISSET(lirc_fd, &readable)) {
            if (lirc->take_keys() == LircInput::Answer::stop) return;
        }
        server.serve_clients(readable);
        server.serve_watchers(writable);
    }
}
