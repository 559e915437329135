#include "watch_stream.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr char kWatch[] = "WATCH";

}  // namespace

void WatchStream::close() {
    fd_.reset();
    lines_.clear();
}

ssize_t WatchStream::receive(char* buf, size_t size) {
    for (;;) {
        const ssize_t n = recv(fd_.get(), buf, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

int WatchStream::open(MixerState& first) {
    close();
    const int fd = connect_control(address_);
    if (fd < 0) return fd;
    fd_.reset(fd);
    const size_t len = sizeof kWatch - 1;
    const ssize_t sent = send(fd, kWatch, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    int rc = sent == static_cast<ssize_t>(len) ? 0 : sent < 0 ? -errno : -EIO;
    // The first line is the state at the start of the stream (it may come
    // in pieces); any line after it is newer.
    bool got = false;
    while (rc == 0 && !got) {
        rc = wait_readable(fd, kReplyTimeoutMs);
        if (rc == 0 &&
            drain([&](const MixerState& s) { first = s, got = true; }) == Drained::closed) {
            // FAILURE (a daemon without WATCH), or the end of the stream.
            rc = -EPROTO;
        }
    }
    if (rc == 0) return 0;
    close();
    return rc;
}
