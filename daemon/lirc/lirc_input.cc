#include "lirc/lirc_input.h"

#include <fcntl.h>
#include <lirc_client.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/unix_address.h"
#include "core/attenuator.h"
#include "lirc/lircrc.h"
#include "common/clock.h"
#include "util/program.h"
#include "common/unique_fd.h"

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

bool matches(const char* pattern, const char* text, size_t length) {
    return pattern == LIRC_ALL ||
           (strncasecmp(pattern, text, length) == 0 && pattern[length] == '\0');
}

// A lircrc whose answers depend on nothing but the key: no modes, no flags,
// no key sequences, no entry without a button, each entry one config string.
bool plain_lircrc(const lirc_config& lircrc) {
    for (const lirc_config_entry* e = lircrc.first; e != nullptr; e = e->next) {
        if (e->mode != nullptr || e->change_mode != nullptr || e->flags != none ||
            e->code == nullptr || e->code->next != nullptr || e->config == nullptr ||
            e->config->next != nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

LircInput::LircInput(Attenuator& attenuator, const char* name, const char* lircd_socket,
                     const sigset_t& child_mask)
    : attenuator_(attenuator), name_(name), lircd_socket_(lircd_socket), child_mask_(child_mask) {}

LircInput::~LircInput() {
    release();
}

void LircInput::take_connection(int fd) {
    // Close-on-exec, so a command started from a key cannot hold lircd's
    // connection; non-blocking, so the LIRC step never waits for a line.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    link_ = Link::connected;
}

bool LircInput::connect() {
    const int fd = lirc_init(name_, 1);
    if (fd < 0) {
        std::fputs("Failed to Initialize lirc\n", stderr);
        return false;
    }
    take_connection(fd);
    return true;
}

bool LircInput::read_lircrc(const char* path) {
    lircrc_ = ::read_lircrc(path);
    plain_ = lircrc_ != nullptr && plain_lircrc(*lircrc_);
    return lircrc_ != nullptr;
}

void LircInput::release() {
    if (lircrc_ != nullptr) lirc_freeconfig(lircrc_);
    lircrc_ = nullptr;
    if (link_ != Link::off) lirc_deinit();
    fd_ = -1;
    link_ = Link::off;
}

// A new connection in place of the dead one, under the descriptor number
// liblirc_client holds. Non-blocking: a lircd that is hung with a full
// backlog refuses it at once (EAGAIN) instead of stalling the event loop.
bool LircInput::connect_again() {
    UnixAddress address;
    if (!address.assign(lircd_socket_)) return false;
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), address.get(), address.size()) != 0) return false;
    if (dup3(fd.get(), fd_, O_CLOEXEC) < 0) return false;
    link_ = Link::connected;
    return true;
}

// The dead descriptor stays open until the next connection replaces it, so
// its number cannot go to anything else meanwhile.
void LircInput::lose_connection() {
    key_lines_.drop_partial();
    std::fprintf(stderr, "%s: lost the connection to lircd, trying again every %d seconds\n",
                 kProgramName, static_cast<int>(kRetrySeconds));
    link_ = Link::away;
    next_try_ = monotonic_now();
    next_try_.tv_sec += kRetrySeconds;
}

// Like system(), but the shell gets the signal mask and dispositions the
// daemon was started with (the loop's signals unblocked, SIGPIPE not
// ignored), and nobody waits for it: a slow command must not hold the loop.
// reap_commands collects it once SIGCHLD has come.
void LircInput::run_command(const char* command) {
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
    // A command that cannot be started counts as one that failed: ignored.
    if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) == 0) ++commands_running_;
    posix_spawnattr_destroy(&attr);
}

void LircInput::reap_commands() {
    while (commands_running_ > 0) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid == 0) return;
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) {
            commands_running_ = 0;  // none left after all
            return;
        }
        --commands_running_;
    }
}

// In a plain lircrc, a first press (repeat count 0) of a key whose first
// entry for this program is one "hardware_control" gets that string first
// from lirc_code2char: it may act before the call.
bool LircInput::hardware_control_first(const char* line) const {
    if (!plain_ || lircrc_->current_mode != nullptr) return false;
    // "<code> <repeat> <button> <remote>"
    const char* repeat = std::strchr(line, ' ');
    if (repeat == nullptr || std::strncmp(repeat, " 00 ", 4) != 0) return false;
    const char* button = repeat + 4;
    const char* remote = std::strchr(button, ' ');
    if (remote == nullptr) return false;
    const size_t button_length = static_cast<size_t>(remote - button);
    ++remote;
    const size_t remote_length = std::strcspn(remote, "\n");
    for (const lirc_config_entry* e = lircrc_->first; e != nullptr; e = e->next) {
        if (e->prog == nullptr || std::strcmp(e->prog, name_) != 0) continue;
        if (!matches(e->code->remote, remote, remote_length) ||
            !matches(e->code->button, button, button_length)) {
            continue;
        }
        return e->rep_delay == 0 && e->ign_first_events == 0 &&
               strcasecmp(e->config->string, "hardware_control") == 0;
    }
    return false;
}

// Acts on every config string of this key event; the last result of
// lirc_code2char.
int LircInput::dispatch(char* code) {
    // The relay byte before liblirc's matching, which costs more than the
    // rest of the key together; the string it then gives is the one done.
    bool done = hardware_control_first(code);
    if (done) hardware_control(code);
    int r;
    char* string;
    while ((r = lirc_code2char(lircrc_, code, &string)) == 0 && string != nullptr) {
        if (strcasecmp(string, "hardware_control") == 0) {
            if (!done) hardware_control(code);
            done = false;
        } else {
            done = false;
            run_command(string);
        }
    }
    return r;
}

LircInput::Answer LircInput::take_keys() {
    char chunk[1024];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return Answer::go_on;
    }
    if (n <= 0) {
        lose_connection();
        return Answer::go_on;
    }
    if (key_lines_.feed(chunk, static_cast<size_t>(n),
                        [this](char* line) { return dispatch(line) != -1; })) {
        return Answer::go_on;
    }
    std::fprintf(stderr, "%s: lirc_code2char failed, stopping\n", kProgramName);
    failed_ = true;
    return Answer::stop;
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
        if (connect_again()) {
            std::fprintf(stderr, "%s: connected to lircd again\n", kProgramName);
            return false;
        }
        next_try_ = t;
        next_try_.tv_sec += kRetrySeconds;
    }
    wait = difference(t, next_try_);
    return true;
}
