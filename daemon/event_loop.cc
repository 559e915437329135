#include "event_loop.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lifecycle.h"
#include "lirc_input.h"
#include "monotonic.h"
#include "paths.h"
#include "protocol.h"

unsigned int rafd = static_cast<unsigned int>(-1);

namespace {

constexpr int kBacklog = 5;
constexpr size_t kMaxRequest = 1024;

// A reply never blocks the loop: a client whose socket cannot take it at
// once is dropped.
bool send_reply(int fd, const char* reply) {
    const size_t len = std::strlen(reply);
    const ssize_t n = send(fd, reply, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n >= 0) errno = EAGAIN;
    std::perror("ERROR: writing to socket");
    return false;
}

// Without a descriptor to give, accept leaves the connection queued and the
// listening socket ready: it leaves the wait until a client has gone or a
// pause is over, and each run of such failures is reported once.
constexpr time_t kAcceptPauseSeconds = 1;

struct accept_pause {
    bool active = false;
    bool reported = false;
    timespec until{};  // CLOCK_MONOTONIC
};

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void accept_client(int listen_fd, int (&client_socket)[max_clients], accept_pause& pause) {
    sockaddr_un address;
    socklen_t addrlen = sizeof address;
    const int fd =
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &addrlen, SOCK_CLOEXEC);
    if (fd < 0) {
        if (!out_of_descriptors(errno)) {
            std::perror("accept");
            return;
        }
        if (!pause.reported) std::perror("accept");
        pause.reported = true;
        pause.active = true;
        pause.until = monotonic_now();
        pause.until.tv_sec += kAcceptPauseSeconds;
        return;
    }
    pause.reported = false;
    if (fd < FD_SETSIZE) {
        for (int& slot : client_socket) {
            if (slot == 0) {
                slot = fd;
                return;
            }
        }
    }
    // No slot (or a descriptor select cannot wait on): the client sees end
    // of stream at once instead of waiting for ever.
    close(fd);
}

void serve_client(int& slot, char (&buffer)[kMaxRequest + 1]) {
    const ssize_t n = read(slot, buffer, kMaxRequest);
    if (n < 0 && errno == EINTR) return;
    if (n > 0) {
        buffer[n] = '\0';
        if (send_reply(slot, process_hw_input(buffer))) return;
    }
    // End of stream, a failed read, or a reply the client would not take.
    close(slot);
    slot = 0;
}

// The time from now until `until`, or false when it has come.
bool time_left(const timespec& until, timespec& left) {
    const timespec now = monotonic_now();
    if (!before(now, until)) return false;
    left.tv_sec = until.tv_sec - now.tv_sec;
    left.tv_nsec = until.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    return true;
}

}  // namespace

int open_socket(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::perror("creating socket");

    sockaddr_un address;
    socklen_t len = 0;
    const bool fits = make_unix_address(path, address, len);
    if (fits) unlink(path);
    if (!fits || bind(fd, reinterpret_cast<sockaddr*>(&address), len) != 0) {
        std::perror("binding socket");
        // A socket that does not listen would stay readable in every wait.
        if (fd >= 0) close(fd);
        return -1;
    }
    listen(fd, kBacklog);
    return fd;
}

void process_input(lirc_config* config) {
    int client_socket[max_clients] = {};
    static char buffer[kMaxRequest + 1];
    accept_pause pause;

    while (!end) {
        timespec retry;
        bool timed = lirc_reconnect(retry);
        timespec pause_left{};
        if (pause.active && !time_left(pause.until, pause_left)) pause.active = false;
        if (pause.active && (!timed || before(pause_left, retry))) {
            retry = pause_left;
            timed = true;
        }

        fd_set readfds;
        FD_ZERO(&readfds);
        int highest = -1;
        auto watch = [&](int fd) {
            FD_SET(fd, &readfds);
            if (fd > highest) highest = fd;
        };
        const int listen_fd = pause.active ? -1 : static_cast<int>(rafd);
        if (listen_fd >= 0) watch(listen_fd);
        const int lirc_fd = lirc_watch_fd();
        if (lirc_fd >= 0) watch(lirc_fd);
        for (int fd : client_socket) {
            if (fd > 0) watch(fd);
        }

        // The loop's signals are blocked everywhere but inside this wait, so
        // one that arrives after the test of `end` still ends the wait, and
        // an ended command is seen here without any polling.
        const int ready = pselect(highest + 1, &readfds, nullptr, nullptr, timed ? &retry : nullptr,
                                  &wait_sigmask);
        if (child_ended.exchange(false)) reap_commands();
        if (ready <= 0) continue;

        // Everything that is ready is served in this cycle: a stream of
        // connections must not hold back a remote key.
        if (listen_fd >= 0 && FD_ISSET(listen_fd, &readfds)) {
            accept_client(listen_fd, client_socket, pause);
        }
        if (lirc_fd >= 0 && FD_ISSET(lirc_fd, &readfds)) {
            if (process_lirc_input(config) == lirc_answer::stop) return;
        }

        for (int& slot : client_socket) {
            if (slot > 0 && FD_ISSET(slot, &readfds)) {
                serve_client(slot, buffer);
                // A descriptor is free again.
                if (slot == 0) pause.active = false;
            }
        }
    }
}
