// The shell commands of remote keys. Each starts in /bin/sh and runs beside
// the event loop, which never waits for it; at most a few run at once, as
// anyone who can write to lircd's socket can send keys.
#pragma once

#include <signal.h>

class CommandRunner {
  public:
    static constexpr int kMostRunning = 8;

    // Commands run with child_mask as their signal mask.
    explicit CommandRunner(const sigset_t& child_mask, int most_running = kMostRunning)
        : child_mask_(child_mask), most_running_(most_running) {}

    // Starts command; false when it cannot start (most_running still run, or
    // the spawn failed): it is dropped, and one report covers a whole run
    // of such refusals.
    bool run(const char* command);
    // Collects every command that has ended (the daemon has no other
    // children); their exit statuses are not looked at. For the event loop
    // after each wait: an ended command's SIGCHLD ends the wait, and while
    // none runs this costs nothing.
    void reap();
    int running() const { return running_; }

  private:
    void refused(const char* why);

    sigset_t child_mask_;
    int most_running_;
    int running_ = 0;  // started and not yet reaped
    bool refusing_ = false;
};
