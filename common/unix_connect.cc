#include "common/unix_connect.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/unique_fd.h"

int connect_unix_once(const UnixAddress& address, bool* no_socket) {
    if (no_socket != nullptr) *no_socket = false;
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        if (no_socket != nullptr) *no_socket = true;
        return -errno;
    }
    int rc;
    do {
        rc = connect(fd.get(), address.get(), address.size());
    } while (rc != 0 && errno == EINTR);
    // A Unix socket whose backlog is full refuses a non-blocking connect
    // with EAGAIN instead of queueing it.
    return rc == 0 ? fd.release() : -errno;
}

int connect_unix(const UnixAddress& address, const Deadline& deadline, bool* no_socket) {
    return retry_while_backlog_full([&] { return connect_unix_once(address, no_socket); },
                                    deadline);
}
