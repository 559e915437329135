#include "control/control_server.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/unix_address.h"

namespace {

constexpr int kBacklog = 5;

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

ControlServer::ControlServer(Attenuator& attenuator)
    : attenuator_(attenuator), loop_thread_(pthread_self()) {
    attenuator_.add_listener(*this);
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
    if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_dev == file_dev_ &&
        st.st_ino == file_ino_) {
        unlink(path_.c_str());
    }
    path_.clear();
}

void ControlServer::close() {
    listener_.reset();
    for (size_t slot = 0; slot < clients_.size(); ++slot) drop(slot);
}

void ControlServer::watch(fd_set& readable, int& highest) const {
    auto add = [&](const unique_fd& fd) {
        if (!fd) return;
        FD_SET(fd.get(), &readable);
        if (fd.get() > highest) highest = fd.get();
    };
    add(listener_);
    for (const unique_fd& client : clients_) add(client);
    add(wake_);
}

bool ControlServer::connection_waiting(const fd_set& readable) const {
    return listener_ && FD_ISSET(listener_.get(), &readable);
}

void ControlServer::accept_client() {
    sockaddr_un address;
    socklen_t addrlen = sizeof address;
    unique_fd fd(
        accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &addrlen, SOCK_CLOEXEC));
    if (!fd) {
        std::perror("accept");
        return;
    }
    // select cannot wait on a descriptor beyond its set.
    if (fd.get() >= FD_SETSIZE) return;
    for (unique_fd& slot : clients_) {
        if (!slot) {
            slot = std::move(fd);
            return;
        }
    }
}

void ControlServer::serve_clients(const fd_set& readable) {
    for (size_t slot = 0; slot < clients_.size(); ++slot) {
        const unique_fd& client = clients_[slot];
        if (client && FD_ISSET(client.get(), &readable)) serve(slot);
    }
}

void ControlServer::serve(size_t slot) {
    const int fd = clients_[slot].get();
    const ssize_t n = read(fd, request_, kMaxRequest);
    if (n < 0 && errno == EINTR) return;
    if (n > 0 && watchers_[slot].on) return;
    if (n > 0) {
        request_[n] = '\0';
        const char* reply = handle_request(attenuator_, request_);
        // Watchers hear of a change before the client that made it.
        publish();
        if (reply == kStartWatch ? start_watch(slot) : send_reply(fd, reply)) return;
    }
    drop(slot);
}

void ControlServer::drop(size_t slot) {
    clients_[slot].reset();
    if (!watchers_[slot].on) return;
    watchers_[slot] = Watcher{};
    if (--watcher_count_ == 0) watched_ = false;
}

bool ControlServer::start_watch(size_t slot) {
    if (!wake_) {
        wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wake_) {
            std::perror("WATCH: eventfd");
            return send_reply(clients_[slot].get(), "FAILURE");
        }
    }
    watchers_[slot] = Watcher{};
    watchers_[slot].on = true;
    ++watcher_count_;
    // Before the state is read: a change from another thread after that
    // read must wake the loop.
    watched_ = true;
    return send_state(slot, attenuator_.state());
}

void ControlServer::watch_writable(fd_set& writable, int& highest) const {
    for (size_t slot = 0; slot < clients_.size(); ++slot) {
        if (!watchers_[slot].waiting) continue;
        FD_SET(clients_[slot].get(), &writable);
        if (clients_[slot].get() > highest) highest = clients_[slot].get();
    }
}

void ControlServer::serve_watchers(const fd_set& readable, const fd_set& writable) {
    if (wake_ && FD_ISSET(wake_.get(), &readable)) {
        // Cleared before the state is read: a change after this wakes the
        // loop again.
        wake_pending_ = false;
        uint64_t count;
        (void)!read(wake_.get(), &count, sizeof count);
    }
    for (size_t slot = 0; slot < clients_.size(); ++slot) {
        Watcher& w = watchers_[slot];
        if (w.waiting && FD_ISSET(clients_[slot].get(), &writable)) w.waiting = false;
    }
    publish();
}

void ControlServer::publish() {
    if (watcher_count_ == 0) return;
    const AttenuatorState now = attenuator_.state();
    for (size_t slot = 0; slot < clients_.size(); ++slot) {
        const Watcher& w = watchers_[slot];
        if (w.on && !w.waiting && !send_state(slot, now)) drop(slot);
    }
}

bool ControlServer::send_state(size_t slot, AttenuatorState now) {
    Watcher& w = watchers_[slot];
    for (;;) {
        if (w.offset == w.length) {
            if (w.sent == now) return true;
            w.length = format_status(w.line, now);
            w.line[w.length++] = '\n';
            w.offset = 0;
            w.line_state = now;
        }
        const ssize_t n = send(clients_[slot].get(), w.line + w.offset, w.length - w.offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // A watcher that has gone is no fault.
                if (errno != EPIPE && errno != ECONNRESET) std::perror("ERROR: writing to socket");
                return false;
            }
            // Never waited for: the latest state goes out once there is
            // room. A line not begun is made anew then.
            if (w.offset == 0) w.length = 0;
            w.waiting = true;
            return true;
        }
        w.sent = w.line_state;
        w.offset += static_cast<size_t>(n);
        if (w.offset < w.length) {
            w.waiting = true;
            return true;
        }
    }
}

void ControlServer::attenuator_changed(AttenuatorState, AttenuatorState) {
    // The loop's own changes go out before it waits again.
    if (!watched_ || pthread_equal(pthread_self(), loop_thread_) != 0) return;
    if (wake_pending_.exchange(true)) return;
    const uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
}
