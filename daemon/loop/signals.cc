/*
 * Turns stop signals into one flag, in two phases. At first the handlers from catch_stop_signals
 * set it directly; after block_loop_signals the signals stay pending until read_loop_signals takes
 * them from a signalfd and sets the same flag. catch_stop_signals has to run first, since it finds
 * out whether SIGHUP belongs in the blocked set.
 */
#include "loop/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

std::atomic<bool> stop_flag{false};
// Ignored at start (nohup): a blocked signal is kept pending even when
// ignored, so it must stay out of the blocked set too.
bool hangup_ignored = false;
// A handler may interrupt any code, so the flag it writes must not need a lock.
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kLoopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM};

void on_stop_signal(int) {
    stop_flag = true;
}

// SIGCHLD and SIGALRM: waking the loop is all they are for.
void on_wake_signal(int) {}

bool is_stop_signal(int sig) {
    for (int s : kStopSignals) {
        if (s == sig) return true;
    }
    return false;
}

}  // namespace

sigset_t catch_stop_signals() {
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    for (int sig : kStopSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (sig == SIGHUP && old.sa_handler == SIG_IGN) {
            hangup_ignored = true;
            continue;
        }
        sigaction(sig, &stop, nullptr);
    }

    struct sigaction child {};
    child.sa_handler = on_wake_signal;
    // A child that merely stops or continues sends no SIGCHLD.
    child.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child, nullptr);

    // Nothing here uses SIGALRM; a stray one must not end the daemon.
    struct sigaction stray {};
    stray.sa_handler = on_wake_signal;
    sigaction(SIGALRM, &stray, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);

    sigset_t start_mask;
    // With a null new set this only reads the mask, before block_loop_signals adds to it.
    pthread_sigmask(SIG_SETMASK, nullptr, &start_mask);
    return start_mask;
}

namespace {
// Used for both the mask and the descriptor, so they agree: an unblocked signal would go to its
// handler instead of waiting for a read.
sigset_t loop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kLoopSignals) {
        if (sig != SIGHUP || !hangup_ignored) sigaddset(&set, sig);
    }
    return set;
}
}  // namespace

void block_loop_signals() {
    const sigset_t blocked = loop_signals();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

int loop_signal_fd() {
    const sigset_t blocked = loop_signals();
    const int fd = signalfd(-1, &blocked, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) std::perror("signalfd");
    return fd;
}

void read_loop_signals(int fd) {
    signalfd_siginfo info[8];
    for (;;) {
        // Up to eight records a read, until the non-blocking descriptor has none left. SIGCHLD and
        // SIGALRM are just drained; left pending, they would keep the descriptor readable.
        const ssize_t n = read(fd, info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
            if (is_stop_signal(static_cast<int>(info[i].ssi_signo))) stop_flag = true;
        }
    }
}

bool stop_requested() {
    return stop_flag;
}
