#include "common/request_connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/unix_connect.h"

void RequestConnection::close() {
    fd_.reset();
    waiting_ = false;
    reused_ = false;
}

int RequestConnection::start(const char* command) {
    const size_t len = std::strlen(command);
    if (len == 0 || len > kMaxRequest) return -EINVAL;
    if (waiting_) close();
    std::memcpy(command_, command, len);
    command_len_ = len;
    return send_command();
}

int RequestConnection::send_command() {
    for (;;) {
        if (!fd_) {
            const int fd = connect_control_once(socket_, &connect_failure_);
            if (fd < 0) return fd;
            fd_.reset(fd);
            reused_ = false;
        }
        const ssize_t sent = send(fd_.get(), command_, command_len_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(command_len_)) {
            waiting_ = true;
            return 0;
        }
        const int err = sent < 0 ? errno : EIO;
        const bool was_reused = reused_;
        close();
        if (err == EINTR) continue;
        // A daemon that went away (or was restarted) since the last request
        // leaves a dead connection: one try on a fresh one.
        if (!was_reused || (err != EPIPE && err != ECONNRESET)) return -err;
    }
}

ssize_t RequestConnection::finish(char* reply, size_t size) {
    if (!waiting_) return -EINVAL;
    ssize_t n;
    do {
        n = recv(fd_.get(), reply, size - 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -EAGAIN;
    if (n > 0) {
        reply[n] = '\0';
        waiting_ = false;
        reused_ = true;
        // The rest of a reply that filled the room would be taken for the
        // next one's.
        if (static_cast<size_t>(n) == size - 1) close();
        return n;
    }
    const int err = n == 0 ? ECONNRESET : errno;
    const bool was_reused = reused_;
    close();
    // The daemon reads a request and answers it in one go: a connection
    // that ends before any reply never had the request served.
    if (was_reused && err == ECONNRESET) {
        const int rc = send_command();
        return rc < 0 ? rc : -EAGAIN;
    }
    return -err;
}

ssize_t RequestConnection::request(const char* command, char* reply, size_t size,
                                   const Deadline& deadline) {
    int rc = retry_while_backlog_full([&] { return start(command); }, deadline);
    for (;;) {
        if (rc == -EAGAIN) return -ETIMEDOUT;
        if (rc < 0) return rc;
        if (const int w = wait_readable(fd_.get(), deadline); w < 0) {
            cancel();
            return w;
        }
        const ssize_t n = finish(reply, size);
        if (n != -EAGAIN) return n;
        // Not there yet, or to be sent again on a fresh connection.
        rc = waiting_ ? 0 : retry_while_backlog_full([&] { return send_command(); }, deadline);
    }
}
