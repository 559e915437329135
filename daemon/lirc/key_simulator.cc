#include "lirc/key_simulator.h"

// LIRC's parser headers use FILE without including <stdio.h>.
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <lirc/config_file.h>
#include <lirc/ir_remote.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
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
    std::free(keys_);
}

namespace {

// The first remote's keys, name and pre_data in one block: the keys, a last
// one with a null name, then the names, the remote's first. The names are
// offsets into the block until placed() makes them pointers.
struct KeysBlock {
    ir_ncode* keys = nullptr;
    size_t size = 0;
    ir_code pre_data = 0;
};

KeysBlock copy_keys(const ir_remote& remote) {
    size_t count = 0;
    size_t text = std::strlen(remote.name) + 1;
    for (const ir_ncode* key = remote.codes; key != nullptr && key->name != nullptr; ++key) {
        ++count;
        text += std::strlen(key->name) + 1;
    }
    const size_t table = (count + 1) * sizeof(ir_ncode);
    KeysBlock block{static_cast<ir_ncode*>(std::calloc(1, table + text)), table + text,
                    remote.pre_data};
    if (block.keys == nullptr) return KeysBlock{};
    size_t at = table;
    const auto keep = [&block, &at](const char* name) {
        const size_t n = std::strlen(name) + 1;
        std::memcpy(reinterpret_cast<char*>(block.keys) + at, name, n);
        at += n;
        return reinterpret_cast<char*>(at - n);
    };
    keep(remote.name);
    for (size_t i = 0; i < count; ++i) {
        block.keys[i].name = keep(remote.codes[i].name);
        block.keys[i].code = remote.codes[i].code;
    }
    return block;
}

void placed(ir_ncode* keys) {
    for (ir_ncode* key = keys; key->name != nullptr; ++key) {
        key->name = reinterpret_cast<char*>(keys) + reinterpret_cast<uintptr_t>(key->name);
    }
}

bool write_all(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// In the child: liblirc's parser on file, the block written to out.
[[noreturn]] void parse_in_child(FILE* file, const char* path, int out) {
    void* library = dlopen(TESSVOLD_LIRC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    decltype(&read_config) read = nullptr;
    if (library != nullptr) {
        read = reinterpret_cast<decltype(&read_config)>(dlsym(library, "read_config"));
    }
    if (read == nullptr) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, dlerror());
        _exit(1);
    }
    // LIRC's log is never opened (its level stays at "no log"), so the
    // parser reports nothing of its own.
    ir_remote* remotes = read(file, path);
    if (remotes == nullptr || remotes == reinterpret_cast<ir_remote*>(-1)) _exit(1);
    const KeysBlock block = copy_keys(*remotes);
    const bool sent = block.keys != nullptr && write_all(out, &block.size, sizeof block.size) &&
                      write_all(out, &block.pre_data, sizeof block.pre_data) &&
                      write_all(out, block.keys, block.size);
    _exit(sent ? 0 : 1);
}

// liblirc brings libstdc++ and libm, which no dlclose unloads: the parser
// runs in a child, and the daemon never maps them.
KeysBlock parse_remotes(FILE* file, const char* path) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return KeysBlock{};
    unique_fd in(pipe_fds[0]);
    unique_fd out(pipe_fds[1]);
    // Nothing buffered may be written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return KeysBlock{};
    if (child == 0) {
        in.reset();
        parse_in_child(file, path, out.get());
    }
    out.reset();
    KeysBlock block;
    bool whole = read_all(in.get(), &block.size, sizeof block.size) &&
                 read_all(in.get(), &block.pre_data, sizeof block.pre_data) &&
                 block.size >= sizeof(ir_ncode) && block.size <= (size_t{1} << 30);
    if (whole) {
        block.keys = static_cast<ir_ncode*>(std::malloc(block.size));
        whole = block.keys != nullptr && read_all(in.get(), block.keys, block.size);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::free(block.keys);
        return KeysBlock{};
    }
    placed(block.keys);
    return block;
}

}  // namespace

bool KeySimulator::load_remotes(const char* path) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        std::fputs("Failed to open lircd.config file\n", stderr);
        return false;
    }
    const KeysBlock block = parse_remotes(file, path);
    std::fclose(file);
    if (block.keys == nullptr) {
        std::fputs("Failed to read Remote configuration\n", stderr);
        return false;
    }
    std::free(keys_);
    keys_ = block.keys;
    size_t count = 0;
    while (keys_[count].name != nullptr) ++count;
    remote_ = reinterpret_cast<const char*>(keys_ + count + 1);
    pre_data_ = block.pre_data;
    return true;
}

// As liblirc's get_code_by_name: the first key whose name matches in any
// letter case.
const ir_ncode* KeySimulator::find_key(const char* name) const {
    if (keys_ == nullptr || name == nullptr) return nullptr;
    for (const ir_ncode* key = keys_; key->name != nullptr; ++key) {
        if (strcasecmp(key->name, name) == 0) return key;
    }
    return nullptr;
}

const char* KeySimulator::remote_name() const {
    return remote_ != nullptr ? remote_ : "(none)";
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
    if (keys_ == nullptr) return;
    const unsigned long long code = (static_cast<unsigned long long>(pre_data_) << 16) | key.code;
    std::snprintf(command_, sizeof command_, "SIMULATE %016llx %02x %s %s\n", code, 0, key.name,
                  remote_);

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
