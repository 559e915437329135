#include "lirc/lirc_input.h"

#include <fcntl.h>
#include <lirc_client.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "common/unix_address.h"
#include "common/unix_connect.h"
#include "core/attenuator.h"
#include "lirc/lircrc.h"
#include "util/program.h"

namespace {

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

volatile sig_atomic_t connect_timed_out = 0;

void on_connect_alarm(int) {
    connect_timed_out = 1;
}

timespec after_ms(timespec t, int ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

// In the child: liblirc_client's reading of the lircrc, thrown away.
bool lircrc_reads(int, void* context) {
    return ::read_lircrc(*static_cast<const char* const*>(context)) != nullptr;
}

}  // namespace

LircInput::LircInput(Attenuator& attenuator, const char* name, const char* lircd_socket,
                     const sigset_t& child_mask, int retry_ms)
    : attenuator_(attenuator),
      name_(name),
      lircd_socket_(lircd_socket),
      retry_ms_(retry_ms),
      commands_(child_mask) {}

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

// lirc_init connects with a plain connect(), which a lircd with a full
// backlog holds for ever. Nothing restarts it after a signal, so a timer,
// or a stop signal let in meanwhile, ends it.
bool LircInput::connect(const StartupWait& wait, int limit_ms) {
    if (wait.stop()) return false;
    struct sigaction alarm_action {
    }, previous_action;
    alarm_action.sa_handler = on_connect_alarm;
    sigemptyset(&alarm_action.sa_mask);
    sigaction(SIGALRM, &alarm_action, &previous_action);
    connect_timed_out = 0;
    const itimerval limit{{0, 0},
                          {limit_ms / 1000, static_cast<suseconds_t>(limit_ms % 1000) * 1000}};
    setitimer(ITIMER_REAL, &limit, nullptr);
    sigset_t previous_mask;
    pthread_sigmask(SIG_SETMASK, &wait.mask, &previous_mask);
    const int fd = lirc_init(name_, 1);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_action, nullptr);

    if (fd < 0 && wait.stop()) return false;
    if (fd < 0) {
        std::fputs("Failed to Initialize lirc\n", stderr);
        if (connect_timed_out) {
            std::fprintf(stderr, "%s: lircd did not take the connection within %d ms\n",
                         kProgramName, limit_ms);
        }
        return false;
    }
    take_connection(fd);
    return true;
}

bool LircInput::read_lircrc(const char* path, const StartupWait& wait, const ParseLimits& limits) {
    const char* shown = path != nullptr ? path : "(liblirc_client's default)";
    struct stat st;
    if (path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: the lircrc %s is a directory\n", kProgramName, path);
        return false;
    }
    // liblirc_client reads with no limit of its own (an include of
    // /dev/zero spins for ever): the same reading in a child first.
    std::string unused;
    switch (parse_in_child(lircrc_reads, &path, nullptr, 0, limits, wait, unused)) {
        case ParseOutcome::done:
            break;
        case ParseOutcome::too_slow:
            std::fprintf(stderr, "%s: lircrc %s not read within %d ms\n", kProgramName, shown,
                         limits.time_ms);
            return false;
        case ParseOutcome::failed:
        case ParseOutcome::too_big:
        case ParseOutcome::stopped:
            return false;  // liblirc_client has said why
    }
    lircrc_ = ::read_lircrc(path);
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
    const int connected = connect_unix_once(address);
    if (connected < 0) return false;
    const unique_fd fd(connected);
    if (dup3(fd.get(), fd_, O_CLOEXEC) < 0) return false;
    link_ = Link::connected;
    return true;
}

// The dead descriptor stays open until the next connection replaces it, so
// its number cannot go to anything else meanwhile.
void LircInput::lose_connection() {
    key_lines_.drop_partial();
    if (retry_ms_ % 1000 == 0) {
        std::fprintf(stderr, "%s: lost the connection to lircd, trying again every %d seconds\n",
                     kProgramName, retry_ms_ / 1000);
    } else {
        std::fprintf(stderr, "%s: lost the connection to lircd, trying again every %d ms\n",
                     kProgramName, retry_ms_);
    }
    link_ = Link::away;
    next_try_ = after_ms(monotonic_now(), retry_ms_);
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
            commands_.run(string);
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
        next_try_ = after_ms(t, retry_ms_);
    }
    wait = difference(t, next_try_);
    return true;
}
