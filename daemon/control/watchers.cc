/*
 * Carries attenuator changes to the watching sockets. attenuator_changed() runs on the changing
 * thread and only records the state under lock_, waking the loop through an eventfd if need be;
 * flush(), on the loop's thread, turns the recorded changes into lines and sends them. Changes are
 * numbered, and each watcher's seq tells which lines it still lacks. When a socket is full, push()
 * asks for EPOLLOUT, and resume() later finishes a cut line and sends the newest state.
 */
#include "control/watchers.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <algorithm>

// Registering as a listener comes last, so that wake_ is ready before the first change can arrive.
// Sequence 0 stands for the state read here; the first change gets 1.
Watchers::Watchers(EventLoop& loop, Attenuator& attenuator)
    : loop_(loop),
      shown_(attenuator.state()),
      latest_(shown_),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_ || loop_.add(wake_.get(), EPOLLIN, *this) != 0) std::perror("watchers: eventfd");
    attenuator.add_listener(*this);
}

bool Watchers::take(unique_fd fd) {
    // A free place holds no descriptor, which compares as -1.
    Watcher* w = find(-1);
    if (w == nullptr) return false;
    *w = Watcher{};
    w->fd = std::move(fd);
    // A client handed over by the control server is already registered with the loop, so modify
    // redirects its events here; add serves a descriptor that is not.
    if (loop_.modify(w->fd.get(), EPOLLIN, *this) != 0 &&
        loop_.add(w->fd.get(), EPOLLIN, *this) != 0) {
        *w = Watcher{};
        return false;
    }
    // Counted before the first send, because drop() on failure counts it down again.
    ++count_;
    // The state every later line builds on; it may have to wait for room
    // as any line.
    AttenuatorState now;
    {
        std::lock_guard lock(lock_);
        now = latest_;
        // The latest number, not shown_seq_: if 7 is recorded but only 5 fanned out, the watcher
        // gets state 7 now, and the coming flush of 6 and 7 passes it over.
        w->seq = latest_seq_;
    }
    char line[kStatusRoom + 1];
    size_t end = format_status(line, now);
    line[end++] = '\n';
    if (!push(*w, line, 0, end, &end, w->seq)) {
        drop(*w);
        return false;
    }
    return true;
}

Watchers::Watcher* Watchers::find(int fd) {
    for (Watcher& w : table_) {
        if (w.fd.get() == fd) return &w;
    }
    return nullptr;
}

void Watchers::drop(Watcher& w) {
    w = Watcher{};  // closing it ends its registration
    --count_;
    ++dropped_;
}

void Watchers::close_all() {
    for (Watcher& w : table_) {
        if (w.fd) drop(w);
    }
}

void Watchers::listen_for(const Watcher& w) {
    const uint32_t events = (w.reading ? EPOLLIN : 0u) | (w.waiting ? EPOLLOUT : 0u);
    loop_.modify(w.fd.get(), events, *this);
}

void Watchers::ready(int fd, uint32_t events) {
    if (fd == wake_.get()) {
        uint64_t count;
        while (read(fd, &count, sizeof count) > 0) {
        }
        return;  // after_wait sends it
    }
    Watcher* w = find(fd);
    // A negative descriptor would match a free place, so it is turned away.
    if (w == nullptr || fd < 0) return;
    if (events & (EPOLLHUP | EPOLLERR)) {
        drop(*w);
        return;
    }
    if (events & EPOLLIN) {
        char scratch[kMaxRequest];
        const ssize_t n = read(fd, scratch, sizeof scratch);
        if (n == 0) {
            // End of stream stays readable, so without giving up EPOLLIN the loop would wake for
            // it endlessly.
            w->reading = false;  // half-closed: the stream goes on
            listen_for(*w);
        } else if (n > 0) {
            // A total over the watcher's whole stay, never reset.
            w->heard += static_cast<size_t>(n);
            if (w->heard > kWatcherInputLimit) {
                drop(*w);
                return;
            }
        } else if (errno != EAGAIN && errno != EINTR) {
            drop(*w);
            return;
        }
    }
    if ((events & EPOLLOUT) && w->waiting && !resume(*w)) drop(*w);
}

void Watchers::flush() {
    // Spares the lock when nothing has changed, as this runs after each wait and each answered
    // request.
    if (!due_.load(std::memory_order_acquire)) return;
    std::array<AttenuatorState, kKeptChanges> changes;
    size_t n;
    {
        std::lock_guard lock(lock_);
        // Cleared under the same lock that covers recording, so a change is either in this copy or
        // sets due_ again.
        due_ = false;
        n = change_count_;
        change_count_ = 0;
        std::copy(changes_.begin(), changes_.begin() + static_cast<long>(n), changes.begin());
        shown_ = latest_;
        shown_seq_ = latest_seq_;
    }
    if (count_ == 0 || n == 0) return;

    // The lines once, each watcher sent those it has not had in one send.
    char text[kKeptChanges * (kStatusRoom + 1)];
    size_t ends[kKeptChanges];
    size_t length = 0;
    for (size_t i = 0; i < n; ++i) {
        length += format_status(text + length, changes[i]);
        text[length++] = '\n';
        ends[i] = length;
    }
    // With shown_seq_ 10 and 3 changes, the first is 8. A watcher at 8 skips one line and starts
    // with 9; one at 5 has missed some and gets all three.
    const uint64_t first_seq = shown_seq_ - n + 1;
    for (Watcher& w : table_) {
        if (!w.fd || w.waiting || w.seq >= shown_seq_) continue;
        const size_t skip = w.seq + 1 > first_seq ? static_cast<size_t>(w.seq + 1 - first_seq) : 0;
        if (!push(w, text, skip == 0 ? 0 : ends[skip - 1], length, ends + skip, first_seq + skip)) {
            drop(w);
        }
    }
}

void Watchers::attenuator_changed(AttenuatorState, AttenuatorState after) {
    std::lock_guard lock(lock_);
    latest_ = after;
    ++latest_seq_;
    // Numbers go on when the oldest is discarded: after 257 changes the kept ones are 2 to 257,
    // which is what flush() works out.
    if (change_count_ == kKeptChanges) {
        std::copy(changes_.begin() + 1, changes_.end(), changes_.begin());
        --change_count_;
    }
    changes_[change_count_++] = after;
    // One wake is enough until the next flush, which takes all that is recorded by then.
    if (due_.exchange(true)) return;
    // The loop's own changes are sent before it waits again.
    if (!EventLoop::serving() && wake_) {
        const uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) < 0) {
            // Full only after 2^64 - 1 unread wakes: it is readable.
        }
    }
}

bool Watchers::push(Watcher& w, const char* text, size_t from, size_t length,
                    const size_t* line_ends, uint64_t first_seq) {
    ssize_t n;
    do {
        n = send(w.fd.get(), text + from, length - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A watcher that has gone is no fault.
            if (errno != EPIPE && errno != ECONNRESET) std::perror("ERROR: writing to socket");
            return false;
        }
        n = 0;
    }
    const size_t sent = from + static_cast<size_t>(n);  // of text
    // The last line it has whole, or begun.
    size_t line = 0;
    while (line_ends[line] < sent) ++line;
    if (sent == line_ends[line]) {
        w.seq = first_seq + line;
        if (sent == length) return true;
    } else {
        const size_t begun = line == 0 ? from : line_ends[line - 1];
        if (sent > begun) {
            w.rest_length = line_ends[line] - sent;
            std::memcpy(w.rest, text + sent, w.rest_length);
            w.seq = first_seq + line;
        }
    }
    // Never waited for: the state of the moment goes once there is room.
    w.waiting = true;
    listen_for(w);
    return true;
}

bool Watchers::resume(Watcher& w) {
    // Cleared before sending, because push() sets it again if the socket fills up once more.
    w.waiting = false;
    listen_for(w);
    if (w.rest_length > 0) {
        const size_t length = w.rest_length;
        w.rest_length = 0;
        // Sent from a copy, as push() may store a new rest in w.rest.
        char rest[sizeof w.rest];
        std::memcpy(rest, w.rest, length);
        if (!push(w, rest, 0, length, &length, w.seq)) return false;
        if (w.waiting) return true;
    }
    // States passed over while waiting are not made up for: a watcher at 4 with 9 shown gets only
    // 9.
    if (w.seq >= shown_seq_) return true;
    char line[kStatusRoom + 1];
    size_t end = format_status(line, shown_);
    line[end++] = '\n';
    return push(w, line, 0, end, &end, shown_seq_);
}
