#include "lirc/key_simulator.h"

// LIRC's parser headers use FILE without including <stdio.h>.
#include <cstdio>

#include <lirc/config_file.h>
#include <lirc/ir_remote.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/monotonic.h"
#include "util/program.h"

namespace {

// lircd drops a client that leaves its key broadcasts unread (about 10 KB
// of them), so the connection is often found gone at the next press.
bool peer_gone(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A lircd that is hung with a full backlog holds a plain connect for ever;
// the send time-out bounds it (EAGAIN once the deadline has passed).
bool connect_by(int fd, const UnixAddress& address, long long deadline) {
    for (;;) {
        // At least a microsecond: 0 would mean no limit.
        const long long left_us = std::max((deadline - monotonic_ms()) * 1000, 1LL);
        const timeval limit{static_cast<time_t>(left_us / 1000000),
                            static_cast<suseconds_t>(left_us % 1000000)};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
        if (::connect(fd, address.get(), address.size()) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void report_unsent() {
    const int err = errno;
    std::fprintf(stderr, "%s: could not send packet\n", kProgramName);
    errno = err;
    std::perror(kProgramName);
}

}  // namespace

KeySimulator::~KeySimulator() {
    if (remotes_ != nullptr) free_config(remotes_);
}

bool KeySimulator::load_remotes(const char* path) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        std::fputs("Failed to open lircd.config file\n", stderr);
        return false;
    }
    // LIRC's log is never opened (its level stays at "no log"), so the
    // parser reports nothing of its own.
    ir_remote* remotes = read_config(file, path);
    std::fclose(file);
    if (remotes == nullptr || remotes == reinterpret_cast<ir_remote*>(-1)) {
        std::fputs("Failed to read Remote configuration\n", stderr);
        return false;
    }
    if (remotes_ != nullptr) free_config(remotes_);
    remotes_ = remotes;
    return true;
}

const ir_ncode* KeySimulator::find_key(const char* name) const {
    if (remotes_ == nullptr || name == nullptr) return nullptr;
    return get_code_by_name(remotes_, name);
}

const char* KeySimulator::remote_name() const {
    return remotes_ != nullptr ? remotes_->name : "(none)";
}

// On failure errno tells why; the connection is then closed or a socket
// that is not connected.
KeySimulator::ConnectStep KeySimulator::connect_socket(long long deadline) {
    connected_ = false;
    replies_.forget();
    connection_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection_) return ConnectStep::socket_failed;
    UnixAddress address;
    if (!address.assign(lircd_socket_) || !connect_by(connection_.get(), address, deadline)) {
        return ConnectStep::connect_failed;
    }
    connected_ = true;
    return ConnectStep::ok;
}

bool KeySimulator::connect() {
    const ConnectStep step = connect_socket(monotonic_ms() + LircdReplyReader::kLimitMs);
    if (step == ConnectStep::ok) return true;
    const int err = errno;
    std::fputs(step == ConnectStep::socket_failed ? "Could not open socket\n"
                                                  : "Could not connect to socket\n",
               stderr);
    // The socket says more than the lircd.conf path would: it is what failed.
    std::fprintf(stderr, "Socket connection failed with: %s: %s\n", lircd_socket_,
                 std::strerror(err));
    return false;
}

void KeySimulator::simulate(const ir_ncode& key) {
    if (remotes_ == nullptr) return;
    const unsigned long long code =
        (static_cast<unsigned long long>(remotes_->pre_data) << 16) | key.code;
    std::snprintf(command_, sizeof command_, "SIMULATE %016llx %02x %s %s\n", code, 0, key.name,
                  remotes_->name);

    // One limit for the whole press: connecting, sending and the reply.
    const long long deadline = monotonic_ms() + LircdReplyReader::kLimitMs;
    if (connected_ && peer_gone(connection_.get())) connected_ = false;
    if (!connected_ && connect_socket(deadline) != ConnectStep::ok) {
        report_unsent();
        return;
    }
    replies_.exchange(connection_.get(), command_, deadline);
    if (replies_.peer_lost()) connected_ = false;
}

void KeySimulator::close() {
    connection_.reset();
    connected_ = false;
    replies_.forget();
}
