/*
 * Multiplexes descriptors over one epoll instance. Each registration packs its source's index and
 * the descriptor into the event's 64 bits, so run_once goes from an event to its source without a
 * search. A round takes the nearest due time of the sources, waits, hands out the ready events and
 * then calls after_wait on each source, ready or not. Signals share the wait under a tag of their
 * own.
 */
#include "loop/event_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/clock.h"
#include "loop/signals.h"

namespace {

// The signal descriptor's own tag; sources have 0 and up.
constexpr uint32_t kSignalTag = UINT32_MAX;
// More than the descriptors the daemon ever waits on, so each wait gives
// every ready one and a pending stop signal is never left for later.
constexpr int kMaxEvents = 64;

// Tag in the high half, descriptor in the low: pack(2, 5) is 0x200000005.
uint64_t pack(uint32_t tag, int fd) {
    return static_cast<uint64_t>(tag) << 32 | static_cast<uint32_t>(fd);
}

thread_local bool serving_now = false;

// Rounding down would wake the loop before a source is due and make it spin on zero waits: 1 ns
// gives 1 ms. The cap keeps the result within an int; run() simply asks again after a shortened
// wait.
int ms_rounded_up(const timespec& t) {
    const long long ms = static_cast<long long>(t.tv_sec) * 1000 + (t.tv_nsec + 999999) / 1000000;
    return ms > 86400000 ? 86400000 : static_cast<int>(ms);
}

}  // namespace

EventLoop::EventLoop() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_) std::perror("epoll_create1");
}

void EventLoop::take_signals(int signal_fd) {
    signals_.reset(signal_fd);
    if (!signals_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pack(kSignalTag, signal_fd);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signal_fd, &ev) != 0) std::perror("epoll_ctl");
}

// Entries are never taken out, so an index packed into a registration stays valid. With all eight
// slots taken, a new source gets -1 and ENOSPC.
int EventLoop::index_of(EventSource& source) {
    for (size_t i = 0; i < source_count_; ++i) {
        if (sources_[i] == &source) return static_cast<int>(i);
    }
    if (source_count_ == sources_.size()) {
        errno = ENOSPC;
        return -1;
    }
    sources_[source_count_] = &source;
    return static_cast<int>(source_count_++);
}

void EventLoop::attach(EventSource& source) {
    index_of(source);
}

int EventLoop::control(int op, int fd, uint32_t events, EventSource& source) {
    const int index = index_of(source);
    if (index < 0) return -1;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = pack(static_cast<uint32_t>(index), fd);
    return epoll_ctl(epoll_.get(), op, fd, &ev);
}

int EventLoop::add(int fd, uint32_t events, EventSource& source) {
    return control(EPOLL_CTL_ADD, fd, events, source);
}

int EventLoop::modify(int fd, uint32_t events, EventSource& source) {
    return control(EPOLL_CTL_MOD, fd, events, source);
}

void EventLoop::remove(int fd) {
    // The source itself stays in sources_ and is still asked for its due time.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::stopped() const {
    return stopped_ || stop_requested();
}

int EventLoop::run_once(const timespec* limit) {
    // The nearest due time of any source.
    bool timed = limit != nullptr;
    timespec wait = timed ? *limit : timespec{};
    for (size_t i = 0; i < source_count_; ++i) {
        timespec left;
        if (sources_[i]->due_in(left) && (!timed || before(left, wait))) {
            wait = left;
            timed = true;
        }
    }

    epoll_event events[kMaxEvents];
    const int ready =
        epoll_wait(epoll_.get(), events, kMaxEvents, timed ? ms_rounded_up(wait) : -1);
    // Serving may change errno, so the wait's own is kept. After a failed wait ready is -1: no
    // event is handed out, but after_wait still runs.
    const int wait_error = errno;
    serving_now = true;
    for (int i = 0; i < ready; ++i) {
        const uint32_t tag = static_cast<uint32_t>(events[i].data.u64 >> 32);
        const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        if (tag == kSignalTag) {
            read_loop_signals(fd);
        } else if (tag < source_count_) {
            sources_[tag]->ready(fd, events[i].events);
        }
    }
    for (size_t i = 0; i < source_count_; ++i) sources_[i]->after_wait();
    serving_now = false;
    errno = wait_error;
    return ready;
}

bool EventLoop::serving() {
    return serving_now;
}

void EventLoop::run() {
    while (!stopped()) run_once();
}
