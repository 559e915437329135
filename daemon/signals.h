// The loop's signals. SIGINT, SIGTERM and SIGHUP (unless the daemon was
// started to ignore it, as by nohup) set the stop flag, the daemon's only
// process-wide state; SIGCHLD, from a command started from a key, and a
// stray SIGALRM do nothing but end the event loop's wait. All of them stay
// blocked everywhere but inside that wait, so one that comes after the
// flag was tested still ends the wait.
#pragma once

#include <signal.h>

// Blocks the loop's signals in this thread (threads made later inherit the
// mask), installs their handlers and ignores SIGPIPE. Returns the mask to
// wait with: the one the daemon started with, the loop's signals
// unblocked, which is also the mask commands started from keys get.
sigset_t take_loop_signals();

// A stop signal has come.
bool stop_requested();
