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

namespace {

// How long a try waits before the next while the backlog is full.
constexpr long kBacklogPauseNs = 5L * 1000 * 1000;

// The user a name (or a number) stands for; root when there is none, which
// root is trusted anyway.
uid_t user_named(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(name, &end, 10);
    if (errno == 0 && *end == '\0' && name[0] >= '0' && name[0] <= '9') {
        return static_cast<uid_t>(number);
    }
    const passwd* user = getpwnam(name);
    return user != nullptr ? user->pw_uid : 0;
}

}  // namespace

const char* control_socket_path(const char* configured) {
    if (configured != nullptr) return configured;
    const char* env = std::getenv("TESSVOLD_SOCKET");
    return env != nullptr && env[0] != '\0' ? env : "/tmp/tess";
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
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        failure->no_socket = true;
        return -errno;
    }
    int rc;
    do {
        rc = connect(fd.get(), socket.address().get(), socket.address().size());
    } while (rc != 0 && errno == EINTR);
    // A Unix socket whose backlog is full refuses a non-blocking connect
    // with EAGAIN instead of queueing it.
    if (rc != 0) return -errno;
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

int connect_control(const ControlSocket& socket, const Deadline& deadline,
                    ConnectFailure* failure) {
    for (;;) {
        const int fd = connect_control_once(socket, failure);
        if (fd != -EAGAIN) return fd;
        if (deadline.passed()) return -ETIMEDOUT;
        timespec pause{0, kBacklogPauseNs};
        nanosleep(&pause, nullptr);
    }
}

int wait_readable(int fd, const Deadline& deadline) {
    for (;;) {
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
