/*
 * Settles the socket's path and which users may serve it, connects, and waits for replies.
 * ControlSocket::assign reads the environment and keeps what it found, so a variable changed later
 * needs another assign. connect_control_once checks the peer before it hands out the descriptor,
 * so its callers get a connection only after the check. wait_readable then holds the wait for a
 * reply to the caller's deadline.
 */
#include "common/control_socket.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"
#include "common/unix_connect.h"

namespace {

// The user a name (or a number) stands for; root when there is none, which
// root is trusted anyway.
uid_t user_named(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(name, &end, 10);
    // The whole text must be digits: "65534" is taken as a number, "12ab" is looked up as a name.
    // The test of the first character keeps out the sign and the leading blanks that strtoul
    // accepts.
    if (errno == 0 && *end == '\0' && name[0] >= '0' && name[0] <= '9') {
        return static_cast<uid_t>(number);
    }
    const passwd* user = getpwnam(name);
    return user != nullptr ? user->pw_uid : 0;
}

}  // namespace

const char* control_socket_path(const char* configured) {
    // An empty configured path is returned as it is, without a fallback, so that assign can refuse
    // it with EINVAL.
    if (configured != nullptr) return configured;
    const char* env = std::getenv("TESSVOLD_SOCKET");
    return env != nullptr && env[0] != '\0' ? env : kDefaultControlSocket;
}

bool ControlSocket::assign(const char* configured) {
    const char* path = control_socket_path(configured);
    if (path[0] == '\0') {
        address_.assign("");
        errno = EINVAL;
        return false;
    }
    daemon_user_ = user_named(std::getenv("TESSVOLD_DAEMON_USER"));
    return address_.assign(path);
}

bool ControlSocket::trusts(uid_t server) const {
    return server == 0 || server == geteuid() || server == getuid() || server == daemon_user_;
}

int connect_control_once(const ControlSocket& socket, ConnectFailure* failure) {
    ConnectFailure found;
    if (failure == nullptr) failure = &found;
    *failure = ConnectFailure{};
    const int connected = connect_unix_once(socket.address(), &failure->no_socket);
    if (connected < 0) return connected;
    // Owns the descriptor from here, so the error returns below close it; release() passes it to
    // the caller.
    unique_fd fd(connected);
    // The credentials of a Unix stream's peer are those of whoever made the
    // listening socket: an impostor that bound the path first shows here.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return -errno;
    if (!socket.trusts(peer.uid)) {
        failure->server = peer.uid;
        return -EPERM;
    }
    return fd.release();
}

int wait_readable(int fd, const Deadline& deadline) {
    for (;;) {
        // A hangup or an error on fd also makes poll return 1, so 0 means only that a read will
        // not wait.
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, deadline.poll_ms());
        if (r > 0) return 0;
        if (r == 0) return -ETIMEDOUT;
        if (errno != EINTR) return -errno;
    }
}

const char* untrusted_server_text(const ControlSocket& socket, uid_t server, char* out,
                                  size_t size) {
    const passwd* user = getpwuid(server);
    if (user != nullptr) {
        std::snprintf(out, size, "%s is served by user %s, not by the daemon", socket.path(),
                      user->pw_name);
    } else {
        std::snprintf(out, size, "%s is served by user %u, not by the daemon", socket.path(),
                      static_cast<unsigned>(server));
    }
    return out;
}
