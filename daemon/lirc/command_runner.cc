#include "lirc/command_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "util/program.h"

extern char** environ;

void CommandRunner::refused(const char* why) {
    if (refusing_) return;
    refusing_ = true;
    std::fprintf(stderr, "%s: a key's command dropped: %s; so are the next until one starts\n",
                 kProgramName, why);
}

// Like system(), but the shell gets the signal mask and dispositions the
// daemon was started with (the loop's signals unblocked, SIGPIPE not
// ignored), and nobody waits for it: a slow command must not hold the loop.
bool CommandRunner::run(const char* command) {
    if (running_ >= most_running_) {
        char why[64];
        std::snprintf(why, sizeof why, "%d commands still run", running_);
        refused(why);
        return false;
    }
    posix_spawnattr_t attr;
    int err = posix_spawnattr_init(&attr);
    if (err == 0) {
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
        err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
    }
    if (err != 0) {
        refused(std::strerror(err));
        return false;
    }
    ++running_;
    refusing_ = false;
    return true;
}

void CommandRunner::reap() {
    while (running_ > 0) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid == 0) return;
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) {
            running_ = 0;  // none left after all
            return;
        }
        --running_;
    }
}
