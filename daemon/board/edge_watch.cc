#include "board/edge_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

EdgeWatch::EdgeWatch(unique_fd source, unique_fd wake, EdgeReader& reader, ButtonHandler& handler)
    : source_(std::move(source)), wake_(std::move(wake)), reader_(reader), handler_(handler) {}

// pthread rather than std::thread: the daemon's few threads need none of
// libstdc++'s, which would cost resident pages of its own.
std::unique_ptr<EdgeWatch> EdgeWatch::start(unique_fd source, EdgeReader& reader,
                                            ButtonHandler& handler) {
    unique_fd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake) return nullptr;
    std::unique_ptr<EdgeWatch> watch(
        new EdgeWatch(std::move(source), std::move(wake), reader, handler));
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int rc = pthread_create(&watch->thread_, nullptr, run, watch.get());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    return watch;
}

EdgeWatch::~EdgeWatch() {
    stopping_ = true;
    const uint64_t one = 1;
    while (write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    pthread_join(thread_, nullptr);
}

void* EdgeWatch::run(void* watch) {
    static_cast<EdgeWatch*>(watch)->take_edges();
    return nullptr;
}

// No time-out: an idle board never wakes the thread.
void EdgeWatch::take_edges() {
    for (;;) {
        pollfd fds[] = {{source_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0 && !reader_.read_edges(source_.get(), *this)) return;
    }
}

void EdgeWatch::on_button_edge() {
    if (!stopping_) handler_.on_button_edge();
}
