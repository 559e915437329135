/*
 * Runs one thread that passes button edges from source to handler until stopped. start picks one
 * of two waits: a reader that can end its own read has the thread block there, otherwise the
 * thread polls source beside an eventfd. Either way edges pass through on_button_edge here, which
 * drops them once stopping_ is set.
 */
#include "board/edge_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// pthread rather than std::thread: the daemon's few threads need none of
// libstdc++'s, which would cost resident pages of its own.
bool EdgeWatch::start(unique_fd source, EdgeReader& reader, ButtonHandler& handler) {
    if (running_) return errno = EBUSY, false;
    reader_wakes_ = reader.can_wake();
    if (!reader_wakes_) {
        wake_.reset(eventfd(0, EFD_CLOEXEC));
        if (!wake_) return false;
    }
    source_ = std::move(source);
    reader_ = &reader;
    handler_ = &handler;
    stopping_ = false;
    // A new thread inherits its creator's mask, so signals are blocked around the create and the
    // caller's mask is put back after.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int rc = pthread_create(&thread_, nullptr, run, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        source_.reset();
        wake_.reset();
        errno = rc;
        return false;
    }
    running_ = true;
    return true;
}

void EdgeWatch::stop() {
    if (!running_) return;
    // Set before the wake-up, so that the thread finds it true when its read returns.
    stopping_ = true;
    if (reader_wakes_) {
        reader_->wake(source_.get());
    } else {
        const uint64_t one = 1;
        while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // Joined before the descriptors close, as the thread may still be using them.
    pthread_join(thread_, nullptr);
    running_ = false;
    source_.reset();
    wake_.reset();
}

void* EdgeWatch::run(void* watch) {
    auto* self = static_cast<EdgeWatch*>(watch);
    if (self->reader_wakes_) {
        self->read_until_stopped();
    } else {
        self->take_edges();
    }
    return nullptr;
}

// No time-out: an idle board never wakes the thread.
void EdgeWatch::read_until_stopped() {
    while (!stopping_ && reader_->read_edges(source_.get(), *this)) {
    }
}

// No time-out: an idle board never wakes the thread.
void EdgeWatch::take_edges() {
    for (;;) {
        pollfd fds[] = {{source_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first: when both are ready, the stop wins and queued edges stay unread.
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0 && !reader_->read_edges(source_.get(), *this)) return;
    }
}

void EdgeWatch::on_button_edge() {
    if (!stopping_) handler_->on_button_edge();
}
