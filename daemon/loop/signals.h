// The daemon's signals. The stop signals (SIGINT, SIGTERM, SIGUSR1,
// SIGUSR2, and SIGHUP unless the daemon was started to ignore it, as by
// nohup) set the stop flag, the daemon's only process-wide state. During
// start-up they are caught as they come and break any call that waits, so
// each start-up step can give up at once; from the loop on, they and
// SIGCHLD (from a command started from a key) and a stray SIGALRM stay
// blocked in every thread and reach the loop through a signal descriptor.
#pragma once

#include <signal.h>

// Installs the stop signals' handlers (no call is restarted after them)
// and ignores SIGPIPE. Returns the mask the daemon started with, which
// commands started from keys get.
sigset_t catch_stop_signals();

// Blocks the loop's signals in this thread (threads made later inherit the
// mask). Before any thread is made.
void block_loop_signals();
// A descriptor that becomes readable while one of them is pending (-1
// after a report); read_loop_signals takes them. In the process that runs
// the loop: one made before detaching would wake no wait in the new
// process.
int loop_signal_fd();
// Takes every pending signal from fd; a stop signal sets the stop flag.
void read_loop_signals(int fd);

// A stop signal has come.
bool stop_requested();
