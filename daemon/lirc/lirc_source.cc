/*
 * Keeps the event loop waiting on whichever descriptor the LIRC input has now, by comparing it
 * with the last one at start, after a read and after a reconnection try.
 */
#include "lirc/lirc_source.h"

#include "lirc/lirc_input.h"

void LircSource::start() {
    started_ = true;
    loop_.attach(*this);
    follow_connection();
}

void LircSource::follow_connection() {
    const int fd = lirc_.watch_fd();
    if (fd == waited_on_) return;
    // A descriptor closed on the way has left the wait by itself.
    if (waited_on_ >= 0) loop_.remove(waited_on_);
    // A failed add leaves -1, so the next call tries this descriptor again.
    waited_on_ = fd >= 0 && loop_.add(fd, EPOLLIN, *this) == 0 ? fd : -1;
}

void LircSource::ready(int, uint32_t) {
    if (lirc_.take_keys() == LircInput::Answer::stop) loop_.stop();
    follow_connection();
}

void LircSource::after_wait() {
    if (started_) lirc_.reap_commands();
}

bool LircSource::due_in(timespec& left) {
    if (!started_) return false;
    const bool timed = lirc_.reconnect(left);
    follow_connection();
    return timed;
}
