#include "control/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/unix_address.h"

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
    left = difference(now, until);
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

SocketProbe control_socket_user(const char* path) {
    SocketProbe probe;
    UnixAddress address;
    if (!address.assign(path)) return probe;
    struct stat st;
    if (lstat(path, &st) != 0) return probe;
    if (S_ISDIR(st.st_mode)) {
        probe.user = SocketUser::unusable;
        probe.error = EISDIR;
        return probe;
    }
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return probe;
    if (connect(fd.get(), address.get(), address.size()) == 0) {
        // The credentials the listener had when it called listen().
        ucred peer{};
        socklen_t len = sizeof peer;
        probe.uid =
            getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 ? peer.uid : st.st_uid;
    } else if (errno == EAGAIN) {
        // A full backlog: the file's owner is the one who bound it.
        probe.uid = st.st_uid;
    } else {
        probe.error = errno;
        if (errno == EACCES || errno == EPERM) probe.user = SocketUser::unknown;
        return probe;
    }
    probe.user =
        probe.uid == 0 || probe.uid == geteuid() ? SocketUser::daemon : SocketUser::impostor;
    return probe;
}

ControlServer::ControlServer(Attenuator& attenuator)
    : attenuator_(attenuator), latest_(attenuator.state()) {
    attenuator_.add_listener(*this);
}

ControlServer::~ControlServer() {
    close();
    remove_file();
}

bool ControlServer::listen(const char* path, std::optional<gid_t> group) {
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
    // Before listen, so nobody connects through the mode the umask gave.
    if (group && (chown(path, static_cast<uid_t>(-1), *group) != 0 || chmod(path, 0660) != 0)) {
        std::perror("setting the socket's group");
        unlink(path);
        return false;
    }
    if (::listen(fd.get(), kBacklog) != 0) {
        std::perror("listening on socket");
        unlink(path);
        return false;
    }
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
    for (size_t slot = 0; slot < clients_.size(); ++slot) drop(slot);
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
    for (size_t slot = 0; slot < slots_used_; ++slot) {
        const unique_fd& client = clients_[slot];
        if (client && FD_ISSET(client.get(), &readable)) {
            serve(slot);
            if (!client) pause_.active = false;  // a descriptor is free again
        }
    }
    while (slots_used_ > 0 && !clients_[slots_used_ - 1]) --slots_used_;
}

void ControlServer::serve(size_t slot) {
    const int fd = clients_[slot].get();
    const ssize_t n = read(fd, request_, kMaxRequest);
    if (n < 0 && errno == EINTR) return;
    // Only this thread makes or ends a watcher.
    if (n > 0 && watchers_[slot].fd >= 0) return;
    if (n > 0) {
        request_[n] = '\0';
        const char* reply = handle_request(attenuator_, request_);
        if (reply == kStartWatch ? start_watch(slot) : send_reply(fd, reply)) return;
    }
    drop(slot);
}

void ControlServer::drop(size_t slot) {
    if (watchers_[slot].fd < 0) {
        clients_[slot].reset();
        return;
    }
    std::lock_guard lock(watch_lock_);
    watchers_[slot] = Watcher{};
    --watcher_count_;
    clients_[slot].reset();
}

bool ControlServer::start_watch(size_t slot) {
    std::lock_guard lock(watch_lock_);
    Watcher& w = watchers_[slot];
    w = Watcher{};
    w.fd = clients_[slot].get();
    ++watcher_count_;
    // The state every change after it builds on; it may still have to wait
    // for room, as any line.
    send_latest(w);
    return !w.failed;
}

void ControlServer::watch_writable(fd_set& writable, int& highest) const {
    std::lock_guard lock(watch_lock_);
    for (size_t slot = 0; watcher_count_ > 0 && slot < slots_used_; ++slot) {
        const Watcher& w = watchers_[slot];
        if (w.fd < 0 || !w.waiting) continue;
        FD_SET(w.fd, &writable);
        if (w.fd > highest) highest = w.fd;
    }
}

void ControlServer::serve_watchers(const fd_set& writable) {
    for (size_t slot = 0; slot < slots_used_; ++slot) {
        if (watchers_[slot].fd < 0) continue;
        bool failed;
        {
            std::lock_guard lock(watch_lock_);
            Watcher& w = watchers_[slot];
            if (w.waiting && FD_ISSET(w.fd, &writable)) {
                w.waiting = false;
                send_latest(w);
            }
            failed = w.failed;
        }
        if (failed) {
            drop(slot);
            pause_.active = false;  // a descriptor is free again
        }
    }
}

void ControlServer::attenuator_changed(AttenuatorState, AttenuatorState after) {
    std::lock_guard lock(watch_lock_);
    latest_ = after;
    if (watcher_count_ == 0) return;
    for (Watcher& w : watchers_) {
        if (w.fd >= 0 && !w.waiting && !w.failed) send_latest(w);
    }
}

void ControlServer::send_latest(Watcher& w) {
    for (;;) {
        if (w.offset == w.length) {
            if (w.sent == latest_) return;
            w.length = format_status(w.line, latest_);
            w.line[w.length++] = '\n';
            w.offset = 0;
            w.line_state = latest_;
        }
        const ssize_t n =
            send(w.fd, w.line + w.offset, w.length - w.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Never waited for: the loop sends the state of the moment
                // once there is room. A line not begun is made anew then.
                if (w.offset == 0) w.length = 0;
                w.waiting = true;
                return;
            }
            // A watcher that has gone is no fault.
            if (errno != EPIPE && errno != ECONNRESET) std::perror("ERROR: writing to socket");
            w.failed = true;
            return;
        }
        w.sent = w.line_state;
        w.offset += static_cast<size_t>(n);
        if (w.offset < w.length) {
            w.waiting = true;
            return;
        }
    }
}
