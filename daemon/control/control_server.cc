#include "control/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unix_address.h"
#include "util/monotonic.h"

namespace {

constexpr int kBacklog = 5;
constexpr time_t kAcceptPauseSeconds = 1;

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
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

}  // namespace

SocketUser control_socket_user(const char* path, int& error) {
    UnixAddress address;
    if (!address.assign(path)) return SocketUser::nobody;
    unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return SocketUser::nobody;
    if (connect(probe.get(), address.get(), address.size()) == 0 || errno == EAGAIN) {
        return SocketUser::daemon;
    }
    error = errno;
    return error == EACCES || error == EPERM ? SocketUser::unknown : SocketUser::nobody;
}

ControlServer::~ControlServer() {
    close();
    remove_file();
}

bool ControlServer::listen(const char* path) {
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) std::perror("creating socket");

    UnixAddress address;
    const bool fits = address.assign(path);
    if (fits) unlink(path);
    // A socket that does not listen would stay readable in every wait.
    if (!fits || bind(fd.get(), address.get(), address.size()) != 0) {
        std::perror("binding socket");
        return false;
    }
    ::listen(fd.get(), kBacklog);
    listener_ = std::move(fd);
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        path_ = path;
        file_dev_ = st.st_dev;
        file_ino_ = st.st_ino;
    }
    return true;
}

void ControlServer::remove_file() {
    struct stat st;
    if (path_ != nullptr && lstat(path_, &st) == 0 && st.st_dev == file_dev_ &&
        st.st_ino == file_ino_) {
        unlink(path_);
    }
    path_ = nullptr;
}

void ControlServer::close() {
    listener_.reset();
    for (unique_fd& client : clients_) client.reset();
    slots_used_ = 0;
}

void ControlServer::watch(fd_set& readable, int& highest) const {
    auto add = [&](const unique_fd& fd) {
        if (!fd) return;
        FD_SET(fd.get(), &readable);
        if (fd.get() > highest) highest = fd.get();
    };
    if (!pause_.active) add(listener_);
    for (size_t i = 0; i < slots_used_; ++i) add(clients_[i]);
}

bool ControlServer::connection_waiting(const fd_set& readable) const {
    return listener_ && !pause_.active && FD_ISSET(listener_.get(), &readable);
}

bool ControlServer::accept_paused(timespec& left) {
    if (pause_.active && !time_left(pause_.until, left)) pause_.active = false;
    return pause_.active;
}

void ControlServer::accept_client() {
    sockaddr_un address;
    socklen_t addrlen = sizeof address;
    unique_fd fd(
        accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &addrlen, SOCK_CLOEXEC));
    if (!fd) {
        if (!out_of_descriptors(errno)) {
            std::perror("accept");
            return;
        }
        if (!pause_.reported) std::perror("accept");
        pause_.reported = true;
        pause_.active = true;
        pause_.until = monotonic_now();
        pause_.until.tv_sec += kAcceptPauseSeconds;
        return;
    }
    pause_.reported = false;
    // select cannot wait on a descriptor beyond its set.
    if (fd.get() >= FD_SETSIZE) return;
    for (size_t i = 0; i < clients_.size(); ++i) {
        if (!clients_[i]) {
            clients_[i] = std::move(fd);
            if (i >= slots_used_) slots_used_ = i + 1;
            return;
        }
    }
}

void ControlServer::serve_clients(const fd_set& readable) {
    for (size_t i = 0; i < slots_used_; ++i) {
        unique_fd& client = clients_[i];
        if (client && FD_ISSET(client.get(), &readable)) {
            serve(client);
            if (!client) pause_.active = false;  // a descriptor is free again
        }
    }
    while (slots_used_ > 0 && !clients_[slots_used_ - 1]) --slots_used_;
}

void ControlServer::serve(unique_fd& client) {
    const ssize_t n = read(client.get(), request_, kMaxRequest);
    if (n < 0 && errno == EINTR) return;
    if (n > 0) {
        request_[n] = '\0';
        if (send_reply(client.get(), handle_request(attenuator_, request_))) return;
    }
    client.reset();
}
