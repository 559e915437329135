#include "lirc/key_simulator.h"

// LIRC's parser headers use FILE without including <stdio.h>.
#include <cstdio>

#include <dlfcn.h>
#include <lirc/config_file.h>
#include <lirc/ir_remote.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/unix_address.h"
#include "common/unix_connect.h"
#include "util/program.h"

namespace {

void report_unsent() {
    const int err = errno;
    std::fprintf(stderr, "%s: could not send packet\n", kProgramName);
    errno = err;
    std::perror(kProgramName);
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct ConfFile {
    FILE* file;
    const char* path;
};

// In the child: the first remote as lines "<pre_data> <name>", then one
// "<code> <name>" a key, codes in hexadecimal. Names are lircd.conf tokens:
// no blanks, no line ends.
bool send_first_remote(int out, void* context) {
    const ConfFile& conf = *static_cast<const ConfFile*>(context);
    void* library = dlopen(TESSVOLD_LIRC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    decltype(&read_config) read = nullptr;
    if (library != nullptr) {
        read = reinterpret_cast<decltype(&read_config)>(dlsym(library, "read_config"));
    }
    if (read == nullptr) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, dlerror());
        return false;
    }
    // LIRC's log is never opened (its level stays at "no log"), so the
    // parser reports nothing of its own.
    const ir_remote* remote = read(conf.file, conf.path);
    if (remote == nullptr || remote == reinterpret_cast<ir_remote*>(-1)) return false;
    char line[64];
    const auto send = [out, &line](uint64_t value, const char* name) {
        const int n = std::snprintf(line, sizeof line, "%" PRIx64 " ", value);
        return write_all(out, line, static_cast<size_t>(n)) &&
               write_all(out, name, std::strlen(name)) && write_all(out, "\n", 1);
    };
    if (!send(remote->pre_data, remote->name)) return false;
    for (const ir_ncode* key = remote->codes; key != nullptr && key->name != nullptr; ++key) {
        if (!send(key->code, key->name)) return false;
    }
    return true;
}

// One line of send_first_remote's; false for anything else.
bool take_line(const char*& at, const char* end, uint64_t& value, std::string& name) {
    const char* newline =
        static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    if (newline == nullptr) return false;
    char* after;
    errno = 0;
    value = std::strtoull(at, &after, 16);
    if (errno != 0 || after == at || *after != ' ' || after + 1 >= newline) return false;
    name.assign(after + 1, static_cast<size_t>(newline - after - 1));
    at = newline + 1;
    return true;
}

}  // namespace

KeySimulator::KeySimulator(const char* lircd_socket, int limit_ms)
    : lircd_socket_(lircd_socket), limit_ms_(limit_ms) {}

KeySimulator::~KeySimulator() {
    stop();
}

bool KeySimulator::load_remotes(const char* path, const StartupWait& wait,
                                const ParseLimits& limits) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        std::fputs("Failed to open lircd.config file\n", stderr);
        return false;
    }
    // liblirc brings libstdc++ and libm, which no dlclose unloads, and its
    // parser has no limit of its own: it runs in a child, and the daemon
    // never maps them.
    ConfFile conf{file, path};
    const int keep = fileno(file);
    std::string output;
    const ParseOutcome outcome =
        parse_in_child(send_first_remote, &conf, &keep, 1, limits, wait, output);
    std::fclose(file);
    if (outcome == ParseOutcome::stopped) return false;
    if (outcome == ParseOutcome::too_slow) {
        std::fprintf(stderr, "%s: %s not read within %d ms\n", kProgramName, path, limits.time_ms);
    } else if (outcome == ParseOutcome::too_big) {
        std::fprintf(stderr, "%s: %s has more keys than %zu bytes hold\n", kProgramName, path,
                     limits.output_bytes);
    }

    std::vector<SimulatedKey> keys;
    std::string remote;
    uint64_t pre_data = 0;
    const char* at = output.data();
    const char* end = at + output.size();
    bool whole = outcome == ParseOutcome::done && take_line(at, end, pre_data, remote);
    while (whole && at < end) {
        SimulatedKey key;
        whole = take_line(at, end, key.code, key.name);
        if (whole) keys.push_back(std::move(key));
    }
    if (!whole) {
        std::fputs("Failed to read Remote configuration\n", stderr);
        return false;
    }
    keys_ = std::move(keys);
    remote_ = std::move(remote);
    pre_data_ = pre_data;
    loaded_ = true;
    return true;
}

// As liblirc's get_code_by_name: the first key whose name matches in any
// letter case.
const SimulatedKey* KeySimulator::find_key(const char* name) const {
    if (name == nullptr) return nullptr;
    for (const SimulatedKey& key : keys_) {
        if (strcasecmp(key.name.c_str(), name) == 0) return &key;
    }
    return nullptr;
}

const char* KeySimulator::remote_name() const {
    return loaded_ ? remote_.c_str() : "(none)";
}

namespace {

enum class ConnectStep { ok, socket_failed, connect_failed };

// Non-blocking: a lircd whose backlog is full refuses at once (EAGAIN)
// instead of holding the press for ever. On failure errno tells why.
ConnectStep connect_to(const char* path, unique_fd& connection) {
    connection.reset();
    UnixAddress address;
    if (!address.assign(path)) return ConnectStep::connect_failed;
    bool no_socket = false;
    const int fd = connect_unix_once(address, &no_socket);
    if (fd < 0) {
        errno = -fd;
        return no_socket ? ConnectStep::socket_failed : ConnectStep::connect_failed;
    }
    connection.reset(fd);
    return ConnectStep::ok;
}

}  // namespace

bool KeySimulator::connect() {
    unique_fd connection;
    const ConnectStep step = connect_to(lircd_socket_, connection);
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

void KeySimulator::simulate(const SimulatedKey& key) {
    if (!loaded_) return;
    const unsigned long long code = (static_cast<unsigned long long>(pre_data_) << 16) | key.code;
    std::snprintf(command_, sizeof command_, "SIMULATE %016llx %02x %s %s\n", code, 0,
                  key.name.c_str(), remote_.c_str());

    const long long deadline = monotonic_ms() + limit_ms_;
    unique_fd connection;
    // A full backlog is often a lircd busy for a moment: tried again until
    // the deadline, unless shut-down comes first.
    while (connect_to(lircd_socket_, connection) != ConnectStep::ok) {
        const int err = errno;
        pollfd cancel{cancel_.get(), POLLIN, 0};
        if (err != EAGAIN || monotonic_ms() >= deadline || poll(&cancel, 1, 5) != 0) {
            errno = err;
            report_unsent();
            return;
        }
    }
    replies_.forget();
    replies_.exchange(connection.get(), command_, deadline);
}

bool KeySimulator::start() {
    if (running_) return true;
    cancel_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel_) return false;
    replies_.cancel_on(cancel_.get());
    stopping_ = false;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int err = pthread_create(&thread_, nullptr, run, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_mutex_lock(&lock_);
    running_ = err == 0;
    pthread_mutex_unlock(&lock_);
    if (err != 0) errno = err;
    return err == 0;
}

void KeySimulator::stop() {
    if (!running_) return;
    pthread_mutex_lock(&lock_);
    stopping_ = true;
    count_ = 0;
    pthread_cond_signal(&work_);
    pthread_mutex_unlock(&lock_);
    const uint64_t one = 1;
    if (write(cancel_.get(), &one, sizeof one) < 0) {
        // Only a counter at its largest refuses; it is readable then.
    }
    pthread_join(thread_, nullptr);
    pthread_mutex_lock(&lock_);
    running_ = false;
    pthread_mutex_unlock(&lock_);
    replies_.cancel_on(-1);
    cancel_.reset();
}

bool KeySimulator::queue(const SimulatedKey& key) {
    pthread_mutex_lock(&lock_);
    const bool taken = running_ && !stopping_ && count_ < kWaiting;
    if (taken) {
        waiting_[(first_ + count_) % kWaiting] = &key;
        ++count_;
        pthread_cond_signal(&work_);
    }
    pthread_mutex_unlock(&lock_);
    return taken;
}

void* KeySimulator::run(void* simulator) {
    static_cast<KeySimulator*>(simulator)->take_presses();
    return nullptr;
}

void KeySimulator::take_presses() {
    for (;;) {
        pthread_mutex_lock(&lock_);
        while (!stopping_ && count_ == 0) pthread_cond_wait(&work_, &lock_);
        if (stopping_) {
            pthread_mutex_unlock(&lock_);
            return;
        }
        const SimulatedKey* key = waiting_[first_];
        first_ = (first_ + 1) % kWaiting;
        --count_;
        pthread_mutex_unlock(&lock_);
        simulate(*key);
    }
}
