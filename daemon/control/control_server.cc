/*
 * Serves the control socket on the event loop's thread. ready() either accepts a connection into a
 * slot or reads one request from a client, runs it through handle_request and sends the answer
 * without blocking. A WATCH request moves the descriptor from its slot to the watchers, and both
 * groups count towards one limit. When descriptors run out, the listener's events are switched
 * off, and drop(), after_wait() or due_in() switches them on again. The socket file's device and
 * inode are kept from listen() on, so that remove_file() deletes that file and no other.
 */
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

// After these errors the connection stays queued and the listener stays readable, so trying again
// at once would spin the loop.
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
    // Non-blocking, so that a full backlog gives EAGAIN below instead of holding up the caller.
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
        // A refused connection leaves user at nobody with error set; a denied one proves nothing
        // about who listens, hence unknown.
        probe.error = errno;
        if (errno == EACCES || errno == EPERM) probe.user = SocketUser::unknown;
        return probe;
    }
    probe.user =
        probe.uid == 0 || probe.uid == geteuid() ? SocketUser::daemon : SocketUser::impostor;
    return probe;
}

ControlServer::ControlServer(EventLoop& loop, Attenuator& attenuator, timespec accept_pause)
    : loop_(loop),
      attenuator_(attenuator),
      watchers_(loop, attenuator),
      accept_pause_(accept_pause) {
    loop_.attach(*this);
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
    // Only a path that fits is unlinked: one too long to bind must not cost the file that is
    // there.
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
    loop_.add(listener_.get(), EPOLLIN, *this);
    struct stat st;
    // If this check fails, path_ is not set here, and remove_file() has no identity to compare the
    // file with.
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
    // The listener goes first: each drop() below calls pause_accepting(false), which returns at
    // once when there is no listener to switch on.
    listener_.reset();
    for (size_t slot = 0; slot < clients_.size(); ++slot) {
        if (clients_[slot]) drop(slot);
    }
    watchers_.close_all();
    // Cleared by hand, because pause_accepting() does nothing once the listener is gone.
    pause_.active = false;
}

void ControlServer::ready(int fd, uint32_t) {
    if (listener_ && fd == listener_.get()) {
        accept_client();
        return;
    }
    // A descriptor that matches no slot, such as one dropped earlier, is ignored.
    for (size_t slot = 0; slot < clients_.size(); ++slot) {
        if (clients_[slot].get() == fd) {
            serve(slot);
            return;
        }
    }
}

void ControlServer::after_wait() {
    // A watcher gone frees a descriptor as a client gone does.
    if (pause_.active && watchers_.dropped() != pause_.watchers_dropped) pause_accepting(false);
}

// Gives the loop a deadline only while accepting is paused; left is set only when this returns
// true. Once the time has come, the call itself ends the pause.
bool ControlServer::due_in(timespec& left) {
    if (!pause_.active) return false;
    if (time_left(pause_.until, left)) return true;
    pause_accepting(false);
    return false;
}

void ControlServer::pause_accepting(bool on) {
    // Repeated calls change nothing, so drop() can call this for every client, and a running pause
    // is not prolonged.
    if (on == pause_.active || !listener_) return;
    pause_.active = on;
    if (on) {
        pause_.until = later(monotonic_now(), accept_pause_);
        pause_.watchers_dropped = watchers_.dropped();
    }
    // With no events asked for, the listener stays registered, but queued connections no longer
    // wake the loop.
    loop_.modify(listener_.get(), on ? 0u : static_cast<uint32_t>(EPOLLIN), *this);
}

void ControlServer::accept_client() {
    sockaddr_un address;
    socklen_t addrlen = sizeof address;
    unique_fd fd(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &addrlen,
                         SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
        if (!out_of_descriptors(errno)) {
            std::perror("accept");
            return;
        }
        // reported outlives the pause and is cleared only by a successful accept. A shortage of
        // ten seconds, tried again each second, thus prints one line.
        if (!pause_.reported) std::perror("accept");
        pause_.reported = true;
        pause_accepting(true);
        return;
    }
    pause_.reported = false;
    // Returning closes the new descriptor through unique_fd. With 20 clients and 10 watchers the
    // sum is 30, so the next connection is closed here.
    if (client_count_ + watchers_.count() >= static_cast<size_t>(kMaxClients)) return;
    for (size_t slot = 0; slot < clients_.size(); ++slot) {
        if (!clients_[slot]) {
            if (loop_.add(fd.get(), EPOLLIN, *this) != 0) return;
            clients_[slot] = std::move(fd);
            ++client_count_;
            return;
        }
    }
}

void ControlServer::serve(size_t slot) {
    const int fd = clients_[slot].get();
    // Whatever one read returns is taken as one whole request. It is at most kMaxRequest bytes,
    // and request_ has one more for the zero.
    const ssize_t n = read(fd, request_, kMaxRequest);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
        request_[n] = '\0';
        const char* reply = handle_request(attenuator_, request_);
        // Compared by address: handle_request returns this very pointer for WATCH, whatever text
        // it points to.
        if (reply == kStartWatch) {
            // The descriptor changes owner and is not freed, so drop() is not used: it would close
            // it. The watchers keep their own count.
            --client_count_;
            watchers_.take(std::move(clients_[slot]));
            return;
        }
        // The change goes to the watchers before its reply: a client that
        // watches and writes (the mixer plugin) may take the stream's
        // lines it reads after a reply for news.
        watchers_.flush();
        // A reply never blocks the loop: a client whose socket cannot
        // take it at once is dropped.
        const size_t len = std::strlen(reply);
        const ssize_t sent = send(fd, reply, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(len)) return;
        // A short send sets no errno, so one is supplied for the report: if 3 of the 7 bytes of
        // "SUCCESS" are taken, it counts as a socket without room.
        if (sent >= 0) errno = EAGAIN;
        report_write_failure();
    }
    drop(slot);
}

void ControlServer::report_write_failure() {
    // Saved first, since the calls below may change errno.
    const int err = errno;
    const timespec now = monotonic_now();
    const timespec next = later(write_reports_.last, {1, 0});
    // Failures at 10.0, 10.3, 10.6 and 11.2 s print two lines: the first at once, the two after it
    // are only counted, and the last says 2 more.
    if (write_reports_.made && before(now, next)) {
        ++write_reports_.left_out;
        return;
    }
    write_reports_.last = now;
    write_reports_.made = true;
    if (write_reports_.left_out == 0) {
        errno = err;
        std::perror("ERROR: writing to socket");
    } else {
        std::fprintf(stderr, "ERROR: writing to socket: %s (and %u more since the last report)\n",
                     std::strerror(err), write_reports_.left_out);
        write_reports_.left_out = 0;
    }
}

void ControlServer::drop(size_t slot) {
    clients_[slot].reset();  // closing it ends its registration
    --client_count_;
    pause_accepting(false);  // a descriptor is free again
}
