// A stand-in for lircd's command socket in unit tests: listens on a Unix
// socket, records every command line and answers each with a success block
// that echoes it. hold() keeps the answers back until release();
// hang_up_next() ends the stream instead of the next answer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/unix_address.h"

// Plays the server end of a Unix stream socket on one background thread, so a test can talk to it
// as if to lircd and then ask what arrived. The constructor binds the path and starts the thread,
// which polls a wake pipe, the listener and the connected clients, cuts their input into lines,
// records each one and answers it. The recorded lines and the two behaviour flags are shared with
// the test thread under one mutex, and one condition variable announces changes to both sides.
// Check listening() after construction, since a failed bind shows only there.
class ScriptedLircd {
  public:
    explicit ScriptedLircd(std::string path) : path_(std::move(path)) {
        // bind() fails with EADDRINUSE if a socket file from an earlier run still stands at the
        // path.
        unlink(path_.c_str());
        listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UnixAddress address;
        if (!address.assign(path_) || bind(listener_.get(), address.get(), address.size()) != 0 ||
            listen(listener_.get(), 5) != 0) {
            listener_.reset();
        }
        int wake[2];
        if (pipe2(wake, O_CLOEXEC) == 0) {
            wake_read_.reset(wake[0]);
            wake_write_.reset(wake[1]);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedLircd() {
        // The order matters: the thread may be waiting in answer() for held_ to clear, where it
        // can't see the pipe. Only once released does it get back to poll() and find the byte, and
        // without both steps join() would wait for ever.
        release();
        if (write(wake_write_.get(), "x", 1) < 0) {
        }
        thread_.join();
        unlink(path_.c_str());
    }
    ScriptedLircd(const ScriptedLircd&) = delete;
    ScriptedLircd& operator=(const ScriptedLircd&) = delete;

    bool listening() const { return static_cast<bool>(listener_); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until `count` lines have come; false when they do not.
    bool wait_for_lines(size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void hang_up_next() {
        std::lock_guard lock(mutex_);
        hang_up_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

  private:
    // false: hang up.
    bool answer(int fd, std::string& pending) {
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            {
                std::unique_lock lock(mutex_);
                // Recorded before the hold and before the hang-up, so a test can wait for a line
                // whose answer is still kept back, and a line that gets no answer still counts.
                lines_.push_back(line + "\n");
                changed_.notify_all();
                changed_.wait(lock, [&] { return !held_; });
                // exchange() clears the flag as it reads it, so one hang_up_next() costs one
                // answer and the next connection is served normally.
                if (std::exchange(hang_up_, false)) return false;
            }
            const std::string reply = "BEGIN\n" + line + "\nSUCCESS\nEND\n";
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return false;
        }
        return true;
    }

    void serve() {
        std::vector<unique_fd> clients;
        std::vector<std::string> pending;
        for (;;) {
            // Rebuilt each round so that client i sits at fds[i + 2], behind the wake pipe and the
            // listener.
            std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            for (const unique_fd& c : clients) fds.push_back({c.get(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            if (fds[1].revents & POLLIN) {
                clients.emplace_back(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                pending.emplace_back();
            }
            // The bound comes from fds, not clients: a client accepted just above has no poll
            // entry yet. With one old client and one new, fds has 3 entries, so only i = 0 is
            // looked at.
            for (size_t i = 0; i + 2 < fds.size(); ++i) {
                if (fds[i + 2].revents == 0) continue;
                char chunk[512];
                const ssize_t n = read(clients[i].get(), chunk, sizeof chunk);
                if (n <= 0) {
                    // Closed but left in the list, because erasing here would shift the later
                    // clients away from their poll entries.
                    clients[i].reset();
                    continue;
                }
                pending[i].append(chunk, static_cast<size_t>(n));
                // Half a hang-up: end of stream for the reader, no POLLHUP.
                if (!answer(clients[i].get(), pending[i])) shutdown(clients[i].get(), SHUT_WR);
            }
            // Goes from the back so that an erase moves only entries already looked at; clients
            // and pending must lose the same index to stay paired.
            for (size_t i = clients.size(); i-- > 0;) {
                if (!clients[i]) {
                    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
    }

    std::string path_;
    unique_fd listener_;
    unique_fd wake_read_;
    unique_fd wake_write_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool held_ = false;
    bool hang_up_ = false;
    std::thread thread_;
};
