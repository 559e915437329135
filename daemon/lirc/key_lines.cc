/*
 * Reports key lines that feed drops, and clears the cutter's state when a connection ends.
 */
#include "lirc/key_lines.h"

#include <cstdio>

#include "util/program.h"

void KeyLineCutter::report_dropped_line(const char* why) {
    std::fprintf(stderr, "%s: key line from lircd dropped: %s\n", kProgramName, why);
}

void KeyLineCutter::report_too_long() {
    static_assert(kLongest == 249, "the report names the limit");
    report_dropped_line("longer than 249 characters");
}

void KeyLineCutter::drop_partial() {
    // An overflowing line was already reported by feed.
    if (!lines_.overflowing() && !lines_.partial().empty()) {
        report_dropped_line("the connection ended inside it");
    }
    // Otherwise the next connection's first bytes would continue the old line.
    lines_.clear();
    reported_too_long_ = false;
}
