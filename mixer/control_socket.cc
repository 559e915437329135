/*
 * Turns a socket path into an address, connects to it and waits for data. The address is built
 * first, then used for connect_control, whose descriptor goes to wait_readable. Both waits count
 * down to one monotonic deadline, so retries and interrupted calls do not restart the time
 * allowed.
 */
#include "control_socket.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/unique_fd.h"

namespace {

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool control_address(const char* configured, ControlAddress& out) {
    const char* path = configured;
    if (path == nullptr) {
        const char* env = std::getenv("TESSVOLD_SOCKET");
        path = (env != nullptr && env[0] != '\0') ? env : "/tmp/tess";
    }
    const size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof out.addr.sun_path) {
        errno = n == 0 ? EINVAL : ENAMETOOLONG;
        return false;
    }
    out.addr = {};
    out.addr.sun_family = AF_UNIX;
    std::memcpy(out.addr.sun_path, path, n);
    // The length leaves out the terminating zero: "/tmp/tess" counts 9 bytes after the offset. The
    // zeroed address still ends the string, because n is below the size of sun_path.
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return true;
}

int connect_control(const ControlAddress& address, int timeout_ms) {
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -errno;
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) == 0) {
            return fd.release();
        }
        const int err = errno;
        if (err == ENOENT) return -ECONNREFUSED;
        // A Unix socket whose backlog is full refuses a non-blocking
        // connect with EAGAIN instead of queueing it: try again shortly.
        if ((err != EAGAIN && err != EINTR) || now_ms() >= deadline) {
            return err == EAGAIN ? -ETIMEDOUT : -err;
        }
        timespec pause{0, 5L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int wait_readable(int fd, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const long long left = deadline - now_ms();
        // Time left is never passed as a negative number, which poll takes as waiting forever;
        // past the deadline it looks once and returns.
        const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        // A hangup or socket error also ends the wait with 0; the read that follows reports it.
        if (r > 0) return 0;
        if (r == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -errno;
    }
}
