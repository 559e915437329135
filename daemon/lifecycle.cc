#include "lifecycle.h"

#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "attenuator.h"
#include "autosave.h"
#include "board/board.h"
#include "buttons.h"
#include "event_loop.h"
#include "key_simulation.h"
#include "lirc_input.h"
#include "paths.h"
#include "state_file.h"
#include "unique_fd.h"

int opt_daemonize = 0;
const char* opt_progname = progname;
const char* opt_lircdconfig = "/etc/lirc/lircd.conf";
bool ir_Enable = true;
std::atomic<bool> end{false};
std::atomic<bool> child_ended{false};
sigset_t wait_sigmask;

namespace {

constexpr char kVersion[] = TESSVOLD_VERSION;
constexpr int kButtonPin = 5;  // wiringPi numbering: BCM GPIO 24, header pin 18

constexpr option options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"daemon", no_argument, nullptr, 'd'},
    {"withoutLIRC", no_argument, nullptr, 'l'},
    {"name", required_argument, nullptr, 'n'},
    {"lircdconfig", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

void print_usage(const char* prog) {
    std::printf(
        "Usage: %s [options] [config_file]\n"
        "\t-d --daemon\t\tRun in background\n"
        "\t-h --help\t\tDisplay usage summary\n"
        "\t-v --version\t\tDisplay version\n"
        "\t-l --withoutLIRC\tProgram will work without IR control\n"
        "\t-n --name=progname\tUse this program name for lircrc matching\n"
        "\t-c --lircdconfig=configfile\tLIRCD config file\n",
        prog);
}

void ctrl_handler(int) {
    end = true;
}

void child_handler(int) {
    child_ended = true;
}

// Nothing here uses SIGALRM; a stray one must not end the daemon.
void alarm_handler(int) {}

// These signals stay blocked outside the event loop's wait; threads made
// later inherit the mask, so the signals always reach the main thread there.
void setup_handlers() {
    constexpr int loop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : loop_signals) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &wait_sigmask);
    for (int sig : loop_signals) sigdelset(&wait_sigmask, sig);

    struct sigaction action {};
    action.sa_handler = ctrl_handler;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A hang-up stops in order too, unless the daemon was started to
    // ignore it (nohup).
    struct sigaction hangup {};
    sigaction(SIGHUP, nullptr, &hangup);
    if (hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);

    struct sigaction child {};
    child.sa_handler = child_handler;
    child.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child, nullptr);

    struct sigaction stray {};
    stray.sa_handler = alarm_handler;
    sigaction(SIGALRM, &stray, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

void release_lirc() {
    lirc_client_release();
    close_command_connection();
}

// The control socket file this daemon bound, to tell it from one that
// another daemon has put at the path since.
bool socket_made = false;
dev_t socket_dev;
ino_t socket_ino;

void remember_control_socket() {
    struct stat st;
    socket_made = lstat(control_socket_path(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (socket_made) {
        socket_dev = st.st_dev;
        socket_ino = st.st_ino;
    }
}

void remove_control_socket() {
    struct stat st;
    if (socket_made && lstat(control_socket_path(), &st) == 0 && st.st_dev == socket_dev &&
        st.st_ino == socket_ino) {
        unlink(control_socket_path());
    }
    socket_made = false;
}

void close_control_socket() {
    if (rafd != static_cast<unsigned>(-1)) close(static_cast<int>(rafd));
    rafd = static_cast<unsigned>(-1);
}

// A start that cannot go on: the socket file goes with the daemon that
// made it, so tessctl says "No such file" rather than "Connection refused".
int fail_start() {
    close_control_socket();
    remove_control_socket();
    return 1;
}

enum class socket_user { nobody, daemon, unknown };

// Who listens at the control socket path. A connection taken, or refused
// only for a full backlog: a daemon serves it. Refused, or no file: nobody
// does, and a file left there is replaced. A socket we may not connect to
// may be another user's live one.
socket_user control_socket_user(const char* path, int& error) {
    sockaddr_un addr;
    socklen_t len;
    if (!make_unix_address(path, addr, len)) return socket_user::nobody;
    unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return socket_user::nobody;
    if (connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 || errno == EAGAIN) {
        return socket_user::daemon;
    }
    error = errno;
    return error == EACCES || error == EPERM ? socket_user::unknown : socket_user::nobody;
}

// As daemon(0, 1): a new process in a session of its own, working
// directory "/", the standard streams kept. The starting process first
// hands on a stop signal that came in before: blocked, it is pending there
// and would end unseen with that process.
int detach() {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child > 0) {
        sigset_t pending;
        sigpending(&pending);
        for (const int sig : {SIGINT, SIGTERM}) {
            if (sigismember(&pending, sig) == 1) kill(child, sig);
        }
        _exit(0);
    }
    if (setsid() < 0 || chdir("/") != 0) return -1;
    return 0;
}

}  // namespace

// -1: go on with start-up; otherwise the exit status.
int parse_options(int argc, char** argv) {
    optind = 0;  // full re-initialisation, so the parser can run again
    int c;
    while ((c = getopt_long(argc, argv, "hvdln:c:", options, nullptr)) != -1) {
        switch (c) {
            case 'h':
                print_usage(argv[0]);
                return 0;
            case 'v':
                std::printf("%s %s", progname, kVersion);
                return 0;
            case 'd':
                opt_daemonize = 1;
                break;
            case 'l':
                std::puts("Without LIRC.\n");
                ir_Enable = false;
                break;
            case 'n':
                opt_progname = optarg;
                break;
            case 'c':
                opt_lircdconfig = optarg;
                break;
            default:
                print_usage(argv[0]);
                return 1;
        }
    }
    if (argc - optind > 1) {
        std::fputs("Too many arguments\n", stderr);
        return 1;
    }
    return -1;
}

int tessvold_main(int argc, char** argv) {
    const int status = parse_options(argc, argv);
    if (status >= 0) return status;
    // Detaching moves the working directory to "/".
    if (opt_daemonize && !make_paths_absolute()) return 1;
    if (!check_socket_paths()) return 1;
    const char* lircrc_path = optind < argc ? argv[optind] : nullptr;

    // Before the board, the socket or the state file: a second daemon must
    // not change the relays or the step behind a running one's back.
    int probe_error = 0;
    switch (control_socket_user(control_socket_path(), probe_error)) {
        case socket_user::nobody:
            break;
        case socket_user::daemon:
            std::fprintf(stderr, "A daemon already serves the control socket %s\n",
                         control_socket_path());
            return 1;
        case socket_user::unknown:
            std::fprintf(stderr, "Cannot tell whether a daemon serves the control socket %s: %s\n",
                         control_socket_path(), std::strerror(probe_error));
            return 1;
    }

    setup_handlers();

    if (initTessvold() < 0) {
        std::fputs("Failed to Initialize the Hardware Relays volume control\n", stderr);
    }
    if (rafd != static_cast<unsigned>(-1)) remember_control_socket();

    if (ir_Enable) {
        if (lircd_config_read(const_cast<char*>(opt_lircdconfig)) < 0) return fail_start();
        if (lircrc_config_read(lircrc_path) < 0) return fail_start();
    }

    // Output still buffered would be written twice, by both processes.
    std::fflush(stdout);
    if (opt_daemonize && detach() != 0) {
        const int err = errno;
        std::fprintf(stderr, "%s: can't daemonize\n", progname);
        errno = err;
        std::perror(progname);
        if (ir_Enable) release_lirc();
        remove_control_socket();
        close_control_socket();
        return 1;
    }

    // The saver holds the step the state file has now. A daemon that never
    // read it (no board) leaves it alone: its step is not the user's.
    const bool store_step = state_file_was_read();
    if (store_step) start_autosave(ra_vol_get());

    if (wiringPiISR(kButtonPin, INT_EDGE_FALLING, process_event) < 0) {
        std::fputs("Error: Unable to initialize ISR\n", stderr);
        stop_autosave();
        return fail_start();
    }

    process_input(config);

    stop_autosave();
    if (ir_Enable) release_lirc_under_button_lock(release_lirc);
    close_control_socket();
    remove_control_socket();
    if (store_step) saveVol(ra_vol_get());
    return lirc_input_failed() ? 1 : 0;
}
