#include "lirc_input.h"

#include <fcntl.h>
#include <lirc_client.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "attenuator.h"
#include "buttons.h"
#include "lifecycle.h"
#include "monotonic.h"
#include "paths.h"
#include "unique_fd.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define TESSVOLD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSVOLD_ASAN 1
#endif
#endif

#ifdef TESSVOLD_ASAN
// liblirc_client 0.10.1's lirc_readconfig keeps a copy of the lircrc path
// that nothing frees; a clean shut-down must not fail on it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:liblirc_client.so\n";
}
#endif

unsigned int lircfd = 0;
lirc_config* config = nullptr;

namespace {

// Long enough not to load a machine whose lircd is gone for good, short
// enough that a restarted lircd is picked up before anyone wonders.
constexpr time_t kRetrySeconds = 2;

enum class link_state { off, connected, away };
link_state state = link_state::off;
timespec next_try{};  // CLOCK_MONOTONIC, while away
bool failed = false;
key_line_cutter key_lines;

// lirc_init's descriptor stays liblirc_client's (lirc_deinit closes it and
// lirc_code2char matches the program name lirc_init keeps), but the daemon
// reads it itself: lirc_nextcode's buffer grows without bound, and its read
// position outlives lirc_deinit.
void take_connection(int fd) {
    // Close-on-exec, so a command started from a key cannot hold lircd's
    // connection; non-blocking, so the LIRC step never waits for a line.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    lircfd = static_cast<unsigned int>(fd);
    state = link_state::connected;
}

// A new connection in place of the dead one, under the descriptor number
// liblirc_client holds. Non-blocking: a lircd that is hung with a full
// backlog refuses it at once (EAGAIN) instead of stalling the event loop.
bool reconnect_now() {
    sockaddr_un address;
    socklen_t len;
    if (!make_unix_address(lircd_socket_path(), address, len)) return false;
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), len) != 0) return false;
    if (dup3(fd.get(), static_cast<int>(lircfd), O_CLOEXEC) < 0) return false;
    state = link_state::connected;
    return true;
}

// The dead descriptor stays open until the next connection replaces it, so
// its number cannot go to anything else meanwhile.
void lose_connection() {
    key_lines.drop_partial();
    std::fprintf(stderr, "%s: lost the connection to lircd, trying again every %d seconds\n",
                 progname, static_cast<int>(kRetrySeconds));
    state = link_state::away;
    next_try = monotonic_now();
    next_try.tv_sec += kRetrySeconds;
}

void report_dropped_line(const char* why) {
    std::fprintf(stderr, "%s: key line from lircd dropped: %s\n", progname, why);
}

// Like system(), but the shell gets the signal mask and dispositions the
// daemon was started with (the loop's signals unblocked, SIGPIPE not
// ignored), and nobody waits for it: a slow command must not hold the loop.
// reap_commands collects it once SIGCHLD has come.
void run_command(const char* command) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGALRM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &wait_sigmask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    pid_t pid;
    // A command that cannot be started counts as one that failed: ignored.
    posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
}

// Acts on every config string of this key event; the last result of
// lirc_code2char.
int dispatch(lirc_config* cfg, char* code) {
    int r;
    char* string;
    while ((r = lirc_code2char(cfg, code, &string)) == 0 && string != nullptr) {
        if (strcasecmp(string, "hardware_control") == 0) {
            process_IR_input(code);
        } else {
            run_command(string);
        }
    }
    return r;
}

struct local_key {
    const char* name;
    void (*action)();
};

// Searched in this order over the whole line, remote name included.
constexpr local_key local_keys[] = {
    {"KEY_VOLUMEUP", [] { ra_vol_inc(static_cast<int>(rlyFd)); }},
    {"KEY_VOLUMEDOWN", [] { ra_vol_dec(static_cast<int>(rlyFd)); }},
    {"KEY_MUTE", [] { ra_mute(static_cast<int>(rlyFd)); }},
};

}  // namespace

int lirc_client_start() {
    // An empty override means the default path, but liblirc_client would
    // take it literally.
    const char* env = std::getenv("LIRC_SOCKET_PATH");
    if (env != nullptr && env[0] == '\0') unsetenv("LIRC_SOCKET_PATH");

    const int fd = lirc_init(opt_progname, 1);
    if (fd < 0) {
        std::fputs("Failed to Initialize lirc\n", stderr);
        return -1;
    }
    take_connection(fd);
    return 0;
}

int lircrc_config_read(const char* path) {
    if (lirc_readconfig(path, &config, nullptr) != 0) return -1;
    // The connection to lircrcd, when the file asks for one.
    if (config->sockfd >= 0) {
        fcntl(config->sockfd, F_SETFD, fcntl(config->sockfd, F_GETFD) | FD_CLOEXEC);
    }
    bind_buttons(config);
    return 0;
}

lirc_answer process_lirc_input(lirc_config* cfg) {
    // One read a step: a flood from lircd cannot starve the control clients.
    char chunk[1024];
    const ssize_t n = read(static_cast<int>(lircfd), chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return lirc_answer::go_on;
    }
    if (n <= 0) {
        lose_connection();
        return lirc_answer::go_on;
    }
    if (key_lines.feed(chunk, static_cast<size_t>(n),
                       [cfg](char* line) { return dispatch(cfg, line) != -1; })) {
        return lirc_answer::go_on;
    }
    std::fprintf(stderr, "%s: lirc_code2char failed, stopping\n", progname);
    failed = true;
    return lirc_answer::stop;
}

bool lirc_input_failed() {
    return failed;
}

void key_line_cutter::append(const char* data, size_t size) {
    if (too_long_) return;
    if (size > kLongest - length_) {
        static_assert(kLongest == 249, "the report names the limit");
        report_dropped_line("longer than 249 characters");
        too_long_ = true;
        return;
    }
    if (std::memchr(data, '\0', size) != nullptr) zero_byte_ = true;
    std::memcpy(line_ + length_, data, size);
    length_ += size;
}

bool key_line_cutter::end_line() {
    const bool whole = !too_long_ && !zero_byte_;
    if (!too_long_ && zero_byte_) report_dropped_line("it holds a zero byte");
    if (whole) {
        line_[length_] = '\n';
        line_[length_ + 1] = '\0';
    }
    length_ = 0;
    too_long_ = false;
    zero_byte_ = false;
    return whole;
}

void key_line_cutter::drop_partial() {
    if (!too_long_ && length_ > 0) report_dropped_line("the connection ended inside it");
    length_ = 0;
    too_long_ = false;
    zero_byte_ = false;
}

int process_IR_input(const char* c) {
    for (const local_key& key : local_keys) {
        if (std::strstr(c, key.name) != nullptr) {
            key.action();
            return 0;
        }
    }
    return -1;
}

int lirc_watch_fd() {
    return state == link_state::connected ? static_cast<int>(lircfd) : -1;
}

bool lirc_reconnect(timespec& wait) {
    if (state != link_state::away) return false;
    timespec t = monotonic_now();
    if (!before(t, next_try)) {
        if (reconnect_now()) {
            std::fprintf(stderr, "%s: connected to lircd again\n", progname);
            return false;
        }
        next_try = t;
        next_try.tv_sec += kRetrySeconds;
    }
    wait.tv_sec = next_try.tv_sec - t.tv_sec;
    wait.tv_nsec = next_try.tv_nsec - t.tv_nsec;
    if (wait.tv_nsec < 0) {
        wait.tv_nsec += 1000000000L;
        --wait.tv_sec;
    }
    return true;
}

void reap_commands() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void lirc_client_release() {
    if (config != nullptr) lirc_freeconfig(config);
    config = nullptr;
    lirc_deinit();
    lircfd = 0;
    state = link_state::off;
}
