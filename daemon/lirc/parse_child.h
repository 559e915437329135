// LIRC's parsers on files that anyone may point the daemon at: a file can
// be endless (/dev/zero), never open (a FIFO) or huge, and the parsers have
// no limit of their own. So a parse runs first in a forked child with a time
// limit, a memory limit and none of the daemon's descriptors, and the daemon
// waits for it with a bound and ends the wait at a stop signal.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

// How a start-up step waits: with the loop's signals let in (the mask the
// event loop waits with), giving up once stop() says a stop signal came.
struct StartupWait {
    sigset_t mask;
    bool (*stop)();
};

struct ParseLimits {
    int time_ms = 5000;
    size_t output_bytes = size_t{1} << 20;  // what the child may send back
};

enum class ParseOutcome {
    done,      // the child succeeded; output holds what it sent
    failed,    // the child said no, or died
    too_slow,  // killed at the time limit
    too_big,   // killed: more output than the limit
    stopped,   // killed: a stop signal came
};

// In the child: writes what the parent needs to out; true for success.
// The child keeps only standard input, output and error, out, and the
// descriptors in keep.
using ParseWork = bool (*)(int out, void* context);

// A failure to fork counts as failed.
ParseOutcome parse_in_child(ParseWork work, void* context, const int* keep, size_t keep_count,
                            const ParseLimits& limits, const StartupWait& wait,
                            std::string& output);
