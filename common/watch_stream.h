// A WATCH stream: the daemon sends "<step> <mute>\n" at once and one such
// line after every change, whatever made it. A slow reader may miss states
// in between, never the last.
//
// For an event loop: start(), poll fd() for POLLIN, drain() when readable;
// the first state comes through drain like every other. A simple caller
// opens with open(), bounded by a deadline, and then polls and drains the
// same way. Errors are negative errno values; -EPERM means someone other
// than the daemon serves the socket (connect_failure() says who).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "common/clock.h"
#include "common/control_socket.h"
#include "common/state.h"
#include "common/unique_fd.h"
#include "common/watch_lines.h"

class WatchStream {
  public:
    // socket must outlive the stream.
    explicit WatchStream(const ControlSocket& socket) : socket_(socket) {}

    // Connects and sends WATCH without waiting: 0 (poll fd(), then drain),
    // -EAGAIN when the daemon's backlog is full (try again later), or -errno.
    int start();
    // start, then waits until the deadline for the first state: 0 and that
    // state, or -errno (-ETIMEDOUT; -EPROTO for a reply that is no state,
    // as FAILURE from a daemon without WATCH). The stream is closed on
    // failure.
    int open(State& first, const Deadline& deadline);

    enum class Drained { open, closed };
    // Reads what has arrived, never blocking, and calls on_state(State) for
    // each line in order. closed: the daemon ended the stream or sent
    // something that is no state line; the owner closes it.
    template <class OnState>
    Drained drain(OnState&& on_state);
    // The same for every line as it came, parsed or not:
    // on_line(char* line, size_t length, bool cut) as LineCutter gives it,
    // false to stop reading (drain then answers open; what came after that
    // line is dropped, so stop only to give the stream up).
    template <class OnLine>
    Drained drain_lines(OnLine&& on_line);
    // What came after the last line end: a refusal (FAILURE) has none.
    std::string_view partial() const { return lines_.partial(); }

    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // What the last connect that failed found (the user behind -EPERM).
    const ConnectFailure& connect_failure() const { return connect_failure_; }
    const ControlSocket& socket() const { return socket_; }
    void close();

  private:
    // recv without waiting: bytes, 0 at the end of the stream, -EAGAIN when
    // nothing is there, or -errno.
    ssize_t receive(char* buf, size_t size);
    // Reads what has arrived into feed(bytes, n) until it answers false
    // (when_stopped then) or nothing more is there.
    template <class Feed>
    Drained pump(Feed&& feed, Drained when_stopped);

    const ControlSocket& socket_;
    unique_fd fd_;
    WatchLines lines_;
    ConnectFailure connect_failure_;
};

template <class Feed>
WatchStream::Drained WatchStream::pump(Feed&& feed, Drained when_stopped) {
    if (!fd_) return Drained::closed;
    for (;;) {
        char buf[256];
        const ssize_t n = receive(buf, sizeof buf);
        if (n == -EAGAIN) return Drained::open;
        if (n <= 0) return Drained::closed;
        if (!feed(buf, static_cast<size_t>(n))) return when_stopped;
    }
}

template <class OnLine>
WatchStream::Drained WatchStream::drain_lines(OnLine&& on_line) {
    return pump([&](const char* buf, size_t n) { return lines_.feed_lines(buf, n, on_line); },
                Drained::open);
}

template <class OnState>
WatchStream::Drained WatchStream::drain(OnState&& on_state) {
    return pump([&](const char* buf, size_t n) { return lines_.feed(buf, n, on_state); },
                Drained::closed);
}
