// Process-wide settings, the stop flag and the daemon's main().
#pragma once

#include <signal.h>

#include <atomic>

// Internal linkage on purpose: liblirc exports a writable `progname` of
// its own, which an exported one here would take the place of.
constexpr char progname[] = "tessvold";
extern int opt_daemonize;            // -d
extern const char* opt_progname;     // -n, lircrc program name
extern const char* opt_lircdconfig;  // -c, default /etc/lirc/lircd.conf
extern bool ir_Enable;               // cleared by -l

// Stop request, set by the SIGINT/SIGTERM/SIGHUP handler.
extern std::atomic<bool> end;
static_assert(std::atomic<bool>::is_always_lock_free);
// Set by the SIGCHLD handler: a command started from a key has ended.
extern std::atomic<bool> child_ended;

// The stop signals, SIGCHLD and SIGALRM stay blocked everywhere but inside
// the event loop's wait; this is the mask to wait with (those unblocked).
extern sigset_t wait_sigmask;

// Parses the command line; -1 to go on with start-up, otherwise the exit
// status (-h, -v, a bad option, too many arguments).
int parse_options(int argc, char** argv);

int tessvold_main(int argc, char** argv);
