/*
 * Turns stop signals into a flag that the loop polls through stop_requested, and gives the other
 * signals handlers whose only effect is to interrupt the wait.
 */
#include "signals.h"

#include <atomic>

namespace {

std::atomic<bool> stop_flag{false};
// A signal handler may only touch an atomic that takes no lock.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) {
    stop_flag = true;
}

// SIGCHLD and SIGALRM: the interrupted wait is all they are for.
void on_wake_signal(int) {}

}  // namespace

sigset_t take_loop_signals() {
    constexpr int loop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM};
    sigset_t blocked, wait_mask;
    sigemptyset(&blocked);
    for (int sig : loop_signals) sigaddset(&blocked, sig);
    // Blocking comes before the handlers are installed, so a signal arriving in between stays
    // pending until the wait.
    pthread_sigmask(SIG_BLOCK, &blocked, &wait_mask);
    for (int sig : loop_signals) sigdelset(&wait_mask, sig);

    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction hangup {};
    sigaction(SIGHUP, nullptr, &hangup);
    if (hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &stop, nullptr);

    struct sigaction child {};
    child.sa_handler = on_wake_signal;
    // Only a child's end raises SIGCHLD, not its being stopped or continued.
    child.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child, nullptr);

    // Nothing here uses SIGALRM; a stray one must not end the daemon.
    struct sigaction stray {};
    stray.sa_handler = on_wake_signal;
    sigaction(SIGALRM, &stray, nullptr);

    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    return wait_mask;
}

bool stop_requested() {
    return stop_flag;
}
