/*
 * Plays the server end of a Unix stream socket for tests. One background thread polls the listener
 * and the open connections and splits what comes in into lines, while test threads wait on a
 * condition variable for connections or lines and write to peers directly. A connection's number
 * is its index in the vectors of descriptors and end marks, which grow together under the mutex.
 */
#include "fake_lircd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/unix_address.h"

namespace tt {

FakeLircd::FakeLircd(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    UnixAddress address;
    // The pipe comes before the listener, so a thread that runs can be woken to stop.
    if (address.assign(path_) && pipe2(wake_, O_CLOEXEC) == 0) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ >= 0 &&
            (bind(listener_, address.get(), address.size()) != 0 || listen(listener_, 16) != 0)) {
            close(listener_);
            listener_ = -1;
        }
    }
    if (listening()) thread_ = std::thread([this] { serve(); });
}

FakeLircd::~FakeLircd() {
    if (thread_.joinable()) {
        // One byte in the pipe is what ends serve(), whose poll has no time-out.
        if (write(wake_[1], "x", 1) < 0) {
        }
        thread_.join();
    }
    // No lock is needed after the join: the thread that shared these is gone.
    for (int fd : connections_) close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0) close(fd);
    }
    unlink(path_.c_str());
}

bool FakeLircd::wait_for_connections(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connections_.size() >= count; });
}

int FakeLircd::wait_for_line(const std::string& prefix, size_t nth,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    int found = -1;
    // Each wake-up rescans from the first line, so lines that came before the call count too.
    changed_.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const Line& line : lines_) {
            if (line.text.rfind(prefix, 0) == 0 && ++seen == nth) {
                found = static_cast<int>(line.connection);
                return true;
            }
        }
        return false;
    });
    return found;
}

int FakeLircd::fd_of(size_t connection) {
    std::lock_guard lock(mutex_);
    return connection < connections_.size() ? connections_[connection] : -1;
}

int FakeLircd::newest_open() {
    std::lock_guard lock(mutex_);
    for (size_t i = connections_.size(); i-- > 0;) {
        if (!ended_[i]) return static_cast<int>(i);
    }
    return -1;
}

bool FakeLircd::send(size_t connection, const std::string& bytes) {
    const int fd = fd_of(connection);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t done = 0;
    while (done < bytes.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        // A negative time-out would make poll wait for ever, hence the floor of 0.
        const int r = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void FakeLircd::hang_up(size_t connection) {
    const int fd = fd_of(connection);
    // Shutting down without closing keeps the descriptor number ours while serve() may be polling
    // it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void FakeLircd::serve() {
    std::vector<std::string> pending;  // text after the last newline, per connection
    for (;;) {
        // Slots 0 and 1 are fixed; slot k + 2 belongs to connection which[k]. With connections 0
        // to 2 and 1 ended, which is {0, 2} and fds[3] is connection 2.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<size_t> which;
        {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < connections_.size(); ++i) {
                // A socket at end of stream stays readable, so polling it again would spin.
                if (ended_[i]) continue;
                fds.push_back({connections_[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                connections_.push_back(fd);
                pending.emplace_back();
                ended_.push_back(false);
                changed_.notify_all();
            }
        }
        for (size_t k = 0; k < which.size(); ++k) {
            if (fds[k + 2].revents == 0) continue;
            const size_t i = which[k];
            char chunk[4096];
            const ssize_t n = read(fds[k + 2].fd, chunk, sizeof chunk);
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                ended_[i] = true;
                continue;
            }
            pending[i].append(chunk, static_cast<size_t>(n));
            // One read may hold several lines or part of one: "ab\ncd\ne" records "ab" and "cd"
            // and leaves "e" for the next read.
            for (size_t nl; (nl = pending[i].find('\n')) != std::string::npos;) {
                lines_.push_back({i, pending[i].substr(0, nl)});
                pending[i].erase(0, nl + 1);
            }
            changed_.notify_all();
        }
    }
}

}  // namespace tt
