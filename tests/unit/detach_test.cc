// Detaching hands on every stop signal that was pending, blocked, in the
// starting process: lost there, the detached daemon would never stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "detach.h"

namespace {

// In a child of its own: sig pending, then detach(); the detached process
// writes whether sig is pending in it. "y", "n", or "" when nothing came.
std::string pending_after_detach(int sig) {
    int result[2];
    if (pipe(result) != 0) return "pipe failed";
    const pid_t starter = fork();
    if (starter == 0) {
        close(result[0]);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        raise(sig);
        if (detach() != 0) _exit(2);
        sigset_t pending;
        // The starting process hands it on before it exits: wait for it.
        for (int i = 0; i < 10000; ++i) {
            sigpending(&pending);
            if (sigismember(&pending, sig) == 1) break;
            usleep(1000);
        }
        const char answer = sigismember(&pending, sig) == 1 ? 'y' : 'n';
        if (write(result[1], &answer, 1) != 1) _exit(3);
        _exit(0);
    }
    close(result[1]);
    int status = 0;
    waitpid(starter, &status, 0);
    char answer[2] = {};
    if (read(result[0], answer, 1) != 1) answer[0] = '\0';
    close(result[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "starting process failed";
    return answer;
}

TEST(Detach, PendingStopSignalsAreHandedOn) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        EXPECT_EQ(pending_after_detach(sig), "y") << strsignal(sig);
    }
}

}  // namespace
