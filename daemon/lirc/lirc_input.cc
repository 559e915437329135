#include "lirc/lirc_input.h"

#include <fcntl.h>
#include <lirc_client.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/unix_address.h"
#include "core/attenuator.h"
#include "util/monotonic.h"
#include "util/program.h"
#include "util/unique_fd.h"

extern char** environ;

namespace {

// Long enough not to load a machine whose lircd is gone for good, short
// enough that a restarted lircd is picked up before anyone wonders.
constexpr time_t kRetrySeconds = 2;

struct LocalKey {
    const char* name;
    void (*action)(Attenuator& attenuator);
};

// Searched in this order over the whole line, remote name included.
constexpr LocalKey kLocalKeys[] = {
    {"KEY_VOLUMEUP", [](Attenuator& a) { a.step_up(); }},
    {"KEY_VOLUMEDOWN", [](Attenuator& a) { a.step_down(); }},
    {"KEY_MUTE", [](Attenuator& a) { a.toggle_mute(); }},
};

// lirc_nextcode gives -1 both at end of stream and on a read error; only
// the socket itself can tell whether lircd has gone.
bool connection_ended(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

LircInput::LircInput(Attenuator& attenuator, const char* name, std::string lircd_socket,
                     const sigset_t& child_mask)
    : attenuator_(attenuator),
      name_(name),
      lircd_socket_(std::move(lircd_socket)),
      child_mask_(child_mask) {}

LircInput::~LircInput() {
    release();
}

int LircInput::connect_client() {
    const int fd = lirc_init(name_, 1);
    if (fd < 0) return -1;
    // Close-on-exec, so a command started from a key cannot hold lircd's
    // connection; non-blocking, so draining liblirc_client's buffer never
    // waits for a line that has not come.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    link_ = Link::connected;
    return fd;
}

bool LircInput::connect() {
    if (connect_client() < 0) {
        std::fputs("Failed to Initialize lirc\n", stderr);
        return false;
    }
    return true;
}

bool LircInput::read_lircrc(const char* path) {
    if (lirc_readconfig(path, &lircrc_, nullptr) != 0) return false;
    // The connection to lircrcd, when the file asks for one.
    if (lircrc_->sockfd >= 0) {
        fcntl(lircrc_->sockfd, F_SETFD, fcntl(lircrc_->sockfd, F_GETFD) | FD_CLOEXEC);
    }
    return true;
}

void LircInput::release() {
    if (lircrc_ != nullptr) lirc_freeconfig(lircrc_);
    lircrc_ = nullptr;
    if (link_ != Link::off) lirc_deinit();
    fd_ = -1;
    link_ = Link::off;
}

// A failed lirc_init keeps its socket open, so every try while lircd is away
// would leak one descriptor: only call it once lircd accepts connections.
bool LircInput::lircd_accepts() const {
    UnixAddress address;
    if (!address.assign(lircd_socket_)) return false;
    // Non-blocking: a lircd that is hung with a full backlog must not stall
    // the event loop.
    unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    return ::connect(probe.get(), address.get(), address.size()) == 0;
}

void LircInput::lose_connection() {
    std::fprintf(stderr, "%s: lost the connection to lircd, trying again every %d seconds\n",
                 kProgramName, static_cast<int>(kRetrySeconds));
    lirc_deinit();  // closes the descriptor, so lirc_init can run again
    fd_ = -1;
    link_ = Link::away;
    next_try_ = monotonic_now();
    next_try_.tv_sec += kRetrySeconds;
}

// Like system(), but the shell gets the signal mask and dispositions the
// daemon was started with: the stop signals unblocked, SIGPIPE not ignored.
// A stop signal that comes meanwhile stays pending until the loop's wait.
void LircInput::run_command(const char* command) const {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGALRM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &child_mask_);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    pid_t pid;
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (failed != 0) return;

    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Acts on every config string of this key event; the last result of
// lirc_code2char.
int LircInput::dispatch(char* code) {
    int r;
    char* string;
    while ((r = lirc_code2char(lircrc_, code, &string)) == 0 && string != nullptr) {
        if (strcasecmp(string, "hardware_control") == 0) {
            hardware_control(code);
        } else {
            run_command(string);
        }
    }
    return r;
}

LircInput::Answer LircInput::take_keys() {
    // Lines that came in one read wait in liblirc_client's buffer, where
    // select cannot see them: take them all now.
    for (;;) {
        char* code = nullptr;
        if (lirc_nextcode(&code) != 0) {
            std::free(code);
            if (connection_ended(fd_)) lose_connection();
            return Answer::go_on;
        }
        if (code == nullptr) return Answer::go_on;
        const int r = dispatch(code);
        std::free(code);
        if (r == -1) return Answer::stop;
    }
}

bool LircInput::hardware_control(const char* line) {
    for (const LocalKey& key : kLocalKeys) {
        if (std::strstr(line, key.name) != nullptr) {
            key.action(attenuator_);
            return true;
        }
    }
    return false;
}

int LircInput::watch_fd() const {
    return link_ == Link::connected ? fd_ : -1;
}

bool LircInput::reconnect(timespec& wait) {
    if (link_ != Link::away) return false;
    const timespec t = monotonic_now();
    if (!before(t, next_try_)) {
        if (lircd_accepts() && connect_client() >= 0) {
            std::fprintf(stderr, "%s: connected to lircd again\n", kProgramName);
            return false;
        }
        next_try_ = t;
        next_try_.tv_sec += kRetrySeconds;
    }
    wait.tv_sec = next_try_.tv_sec - t.tv_sec;
    wait.tv_nsec = next_try_.tv_nsec - t.tv_nsec;
    if (wait.tv_nsec < 0) {
        wait.tv_nsec += 1000000000L;
        --wait.tv_sec;
    }
    return true;
}
