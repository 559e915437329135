// Reaching tessvold's control socket: the path rule, a connect that cannot
// hang, the check of who serves the socket, and a bounded wait for a reply.
//
// Errors follow the C-facing convention of this library: a negative errno.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/clock.h"
#include "common/unix_address.h"

inline constexpr char kDefaultControlSocket[] = "/tmp/tess";

// The socket path: configured when not null (a client's own setting), else
// TESSVOLD_SOCKET when set and not empty, else /tmp/tess.
const char* control_socket_path(const char* configured = nullptr);

// The daemon's socket as a client sees it: where it is and whom it trusts to
// serve it.
class ControlSocket {
  public:
    // Takes the path by control_socket_path(configured) and the daemon's
    // user from TESSVOLD_DAEMON_USER (a name or a number; unset or empty:
    // none beyond root and the client's own user). False, with errno
    // ENAMETOOLONG for a path that does not fit a Unix address (never cut)
    // or EINVAL for an empty one.
    bool assign(const char* configured = nullptr);

    const UnixAddress& address() const { return address_; }
    const char* path() const { return address_.path(); }
    // Root, the client's own user, or the daemon's user named above.
    bool trusts(uid_t server) const;

  private:
    UnixAddress address_;
    uid_t daemon_user_ = 0;
};

// What a connect that failed found, for its report.
struct ConnectFailure {
    bool no_socket = false;  // socket(2) failed: no descriptor to connect with
    uid_t server = 0;        // for -EPERM: the user that serves the path
};

// One try, as connect_unix_once: a non-blocking, close-on-exec stream socket
// connected to the socket and served by a user it trusts, or
//   -EAGAIN  the backlog is full (a daemon that does not accept): try later;
//   -EPERM   someone else serves it (failure->server says who);
//   -errno   of socket(2) or connect(2) otherwise (-ENOENT: no socket file).
// Nothing is sent before the check.
int connect_control_once(const ControlSocket& socket, ConnectFailure* failure = nullptr);

// Waits until fd is readable: 0, -ETIMEDOUT, or -errno.
int wait_readable(int fd, const Deadline& deadline);

// "<path> is served by user <name>, not by the daemon" into out, cut to fit;
// returns out.
const char* untrusted_server_text(const ControlSocket& socket, uid_t server, char* out,
                                  size_t size);
