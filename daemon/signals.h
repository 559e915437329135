// The stop signals (SIGINT, SIGTERM): their handler sets the stop flag, the
// daemon's only process-wide state. They stay blocked everywhere but inside
// the event loop's wait, so one that comes after the flag was tested still
// ends the wait.
#pragma once

#include <signal.h>

// Blocks the stop signals in this thread (threads made later inherit the
// mask), installs their handler and ignores SIGPIPE. Returns the mask to
// wait with: the one the daemon started with, stop signals unblocked, which
// is also the mask commands started from keys get.
sigset_t take_stop_signals();

// A stop signal has come.
bool stop_requested();
