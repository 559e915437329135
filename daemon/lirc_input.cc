#include "lirc_input.h"

#include <fcntl.h>
#include <lirc_client.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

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

// A failed lirc_init keeps its socket open, so every try while lircd is away
// would leak one descriptor: only call it once lircd accepts connections.
bool lircd_accepts() {
    sockaddr_un address;
    socklen_t len;
    if (!make_unix_address(lircd_socket_path(), address, len)) return false;
    // Non-blocking: a lircd that is hung with a full backlog must not stall
    // the event loop.
    unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    return connect(probe.get(), reinterpret_cast<sockaddr*>(&address), len) == 0;
}

int connect_client() {
    const int fd = lirc_init(opt_progname, 1);
    if (fd < 0) return -1;
    // Close-on-exec, so a command started from a key cannot hold lircd's
    // connection; non-blocking, so draining liblirc_client's buffer never
    // waits for a line that has not come.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    lircfd = static_cast<unsigned int>(fd);
    state = link_state::connected;
    return fd;
}

// lirc_nextcode gives -1 both at end of stream and on a read error; only
// the socket itself can tell whether lircd has gone.
bool connection_ended(int fd) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void lose_connection() {
    std::fprintf(stderr, "%s: lost the connection to lircd, trying again every %d seconds\n",
                 progname, static_cast<int>(kRetrySeconds));
    lirc_deinit();  // closes the descriptor, so lirc_init can run again
    lircfd = 0;
    state = link_state::away;
    next_try = monotonic_now();
    next_try.tv_sec += kRetrySeconds;
}

// Like system(), but the shell gets the signal mask and dispositions the
// daemon was started with: the stop signals unblocked, SIGPIPE not ignored.
// A stop signal that comes meanwhile stays pending until the loop's wait.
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
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (failed != 0) return;

    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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

    if (connect_client() < 0) {
        std::fputs("Failed to Initialize lirc\n", stderr);
        return -1;
    }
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
    // Lines that came in one read wait in liblirc_client's buffer, where
    // select cannot see them: take them all now.
    for (;;) {
        char* code = nullptr;
        if (lirc_nextcode(&code) != 0) {
            std::free(code);
            if (connection_ended(static_cast<int>(lircfd))) lose_connection();
            return lirc_answer::go_on;
        }
        if (code == nullptr) return lirc_answer::go_on;
        const int r = dispatch(cfg, code);
        std::free(code);
        if (r == -1) return lirc_answer::stop;
    }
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
        if (lircd_accepts() && connect_client() >= 0) {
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

void lirc_client_release() {
    if (config != nullptr) lirc_freeconfig(config);
    config = nullptr;
    lirc_deinit();
    lircfd = 0;
    state = link_state::off;
}
