// A WATCH connection: the daemon sends "<step> <mute>\n" at once and one such
// line after every change, whatever made it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "control_socket.h"
#include "mixer_state.h"
#include "util/unique_fd.h"
#include "watch_lines.h"

class WatchStream {
  public:
    explicit WatchStream(const ControlAddress& address) : address_(address) {}

    // Connects, sends WATCH and waits for the first line; 0 and that state,
    // or -errno (the stream is then closed).
    int open(MixerState& first);

    enum class Drained { open, closed };
    // Reads what has arrived, never blocking, and calls on_line(state) for
    // each whole line in order. closed: the daemon ended the stream (or sent
    // something that is no watch line); the owner closes it.
    template <class OnLine>
    Drained drain(OnLine&& on_line);

    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void close();

  private:
    // recv without waiting: bytes, 0 at the end of the stream, -EAGAIN when
    // nothing is there, or -errno.
    ssize_t receive(char* buf, size_t size);

    const ControlAddress& address_;
    unique_fd fd_;
    WatchLines lines_;
};

template <class OnLine>
WatchStream::Drained WatchStream::drain(OnLine&& on_line) {
    if (!fd_) return Drained::closed;
    for (;;) {
        char buf[256];
        const ssize_t n = receive(buf, sizeof buf);
        if (n == -EAGAIN) return Drained::open;
        if (n <= 0) return Drained::closed;
        if (!lines_.feed(buf, static_cast<size_t>(n), on_line)) return Drained::closed;
    }
}
