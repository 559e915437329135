/*
 * Forks; the parent hands its pending signals to the child and leaves, while the child moves to
 * its own session and returns.
 */
#include "detach.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

int detach() {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child > 0) {
        sigset_t pending;
        sigpending(&pending);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
            if (sigismember(&pending, sig) == 1) kill(child, sig);
        }
        _exit(0);
    }
    if (setsid() < 0 || chdir("/") != 0) return -1;
    return 0;
}
