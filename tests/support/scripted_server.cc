/*
 * Accepts connections on one thread and gives each its own thread for the script. An eventfd,
 * polled beside the sockets, tells the accepting thread and the waiting scripts to stop.
 */
#include "scripted_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "common/unix_address.h"

namespace tt {

ScriptedServer::ScriptedServer(const std::string& path, Script script)
    : script_(std::move(script)) {
    UnixAddress address;
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address.assign(path) || bind(listener_.get(), address.get(), address.size()) != 0 ||
        listen(listener_.get(), 8) != 0) {
        // Without a listener run() returns at once, and listening() reports the failure.
        listener_.reset();
    }
    stop_.reset(eventfd(0, EFD_CLOEXEC));
    // Started last, because run() uses both descriptors.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    // Nobody reads the count back, so the eventfd stays readable and wakes every waiter, however
    // many there are.
    const uint64_t one = 1;
    (void)write(stop_.get(), &one, sizeof one);
    // Joined first: after this no thread can be added to connections_ while the loop walks it. A
    // script that blocks outside wait_stop() and next_request() delays the destructor.
    thread_.join();
    for (std::thread& t : connections_) t.join();
}

bool ScriptedServer::wait_stop(int ms) const {
    pollfd p{stop_.get(), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

void ScriptedServer::run() {
    while (listener_) {
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || p[1].revents != 0) return;
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int index = accepted_++;
        connections_.emplace_back([this, fd, index] {
            const unique_fd owned(fd);
            script_(owned.get(), index);
        });
    }
}

std::string ScriptedServer::next_request(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // A stop wins over a request that is already waiting.
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) return "";
    return read_request(fd);
}

std::string read_request(int fd) {
    char buf[1100];
    const ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool send_text(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace tt
