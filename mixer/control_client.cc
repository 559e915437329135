#include "control_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

int ControlClient::request(const char* command, char* reply, size_t reply_size) {
    const size_t len = std::strlen(command);
    const bool reused = static_cast<bool>(fd_);
    int rc = exchange(command, len, reply, reply_size);
    // A daemon that went away (or was restarted) since the last request
    // leaves a dead connection: one try on a fresh one.
    if (rc < 0 && reused && (rc == -EPIPE || rc == -ECONNRESET)) {
        rc = exchange(command, len, reply, reply_size);
    }
    return rc;
}

int ControlClient::exchange(const char* command, size_t len, char* reply, size_t reply_size) {
    if (!fd_) {
        const int fd = connect_control(address_);
        if (fd < 0) return fd;
        fd_.reset(fd);
    }
    int rc = 0;
    const ssize_t sent = send(fd_.get(), command, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(len)) {
        rc = sent < 0 ? -errno : -EIO;
    } else if ((rc = wait_readable(fd_.get(), kReplyTimeoutMs)) == 0) {
        const ssize_t n = recv(fd_.get(), reply, reply_size - 1, MSG_DONTWAIT);
        if (n > 0 && static_cast<size_t>(n) < reply_size - 1) {
            reply[n] = '\0';
            return 0;
        }
        // A reply that fills the buffer is none of ours; its rest would
        // stay in the stream.
        rc = n > 0 ? -EPROTO : n == 0 ? -ECONNRESET : -errno;
    }
    // A reply that came late would be taken for the next request's: after
    // any failure the connection is not used again.
    fd_.reset();
    return rc;
}

int ControlClient::get_status(MixerState& out) {
    char reply[32];
    const int rc = request("GET_STATUS", reply, sizeof reply);
    if (rc < 0) return rc;
    return parse_state(reply, std::strlen(reply), out) ? 0 : -EPROTO;
}

int ControlClient::set(const char* command) {
    char reply[32];
    const int rc = request(command, reply, sizeof reply);
    if (rc < 0) return rc;
    if (std::strcmp(reply, "SUCCESS") == 0) return 0;
    return std::strcmp(reply, "FAILURE") == 0 ? -EIO : -EPROTO;
}
