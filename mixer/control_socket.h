// Reaching tessvold's control socket: the path rules tessctl follows, and a
// connect that cannot hang.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

// How long a request waits for its reply, and a connect for a full backlog
// to take it, before the daemon counts as unreachable.
constexpr int kReplyTimeoutMs = 2000;

struct ControlAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    const char* path() const { return addr.sun_path; }
};

// The socket path: `configured` when given (the plugin's `socket` option),
// else TESSVOLD_SOCKET when set and not empty, else /tmp/tess. False (errno
// ENAMETOOLONG) for a path that does not fit a Unix address: never cut.
bool control_address(const char* configured, ControlAddress& out);

// A non-blocking stream socket connected to the daemon, or -errno. A
// missing socket file reads as -ECONNREFUSED: either way nobody listens.
int connect_control(const ControlAddress& address, int timeout_ms = kReplyTimeoutMs);

// Waits until fd is readable; 0, -ETIMEDOUT, or -errno.
int wait_readable(int fd, int timeout_ms);
