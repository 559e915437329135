#include "common/watch_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/unix_connect.h"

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

int WatchStream::start() {
    close();
    const int fd = connect_control_once(socket_, &connect_failure_);
    if (fd < 0) return fd;
    fd_.reset(fd);
    const size_t len = sizeof kWatch - 1;
    const ssize_t sent = send(fd, kWatch, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(len)) return 0;
    const int rc = sent < 0 ? -errno : -EIO;
    close();
    return rc;
}

int WatchStream::open(State& first, const Deadline& deadline) {
    int rc = retry_while_backlog_full([this] { return start(); }, deadline);
    if (rc == -EAGAIN) return -ETIMEDOUT;
    // The first line is the state at the start of the stream (it may come
    // in pieces); any line after it is newer.
    bool got = false;
    while (rc == 0 && !got) {
        rc = wait_readable(fd_.get(), deadline);
        if (rc != 0) break;
        // A stream that ends right after its first line has still given it.
        if (drain([&](const State& s) { first = s, got = true; }) == Drained::closed && !got) {
            rc = -EPROTO;
        }
    }
    if (rc == 0) return 0;
    close();
    return rc;
}
