// lircd's key stream cut into lines in fixed room, however it arrives. A
// line a key event can be (no zero byte, at most kLongest characters, the
// most lirc_code2char takes) goes to take with its newline and a zero byte
// after it; any other is dropped with one report on standard error.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/line_cutter.h"

class KeyLineCutter {
  public:
    // lirc_code2char sends "CODE <line>\n" in a 256-byte packet.
    static constexpr size_t kLongest = 249;

    // take(char* line) answers false to stop; then feed does too, and the
    // rest of data is not looked at.
    template <typename Take>
    bool feed(const char* data, size_t size, Take&& take) {
        const bool went_on = lines_.feed(data, size, [&](char* line, size_t length, bool cut) {
            const bool reported = reported_too_long_;
            reported_too_long_ = false;
            if (cut) {
                if (!reported) report_too_long();
                return true;
            }
            if (std::memchr(line, '\0', length) != nullptr) {
                report_dropped_line("it holds a zero byte");
                return true;
            }
            // The cutter leaves room for the newline lirc_code2char wants.
            line[length] = '\n';
            line[length + 1] = '\0';
            return take(line);
        });
        // Said as soon as it is known, not when the line ends.
        if (went_on && lines_.overflowing() && !reported_too_long_) {
            report_too_long();
            reported_too_long_ = true;
        }
        return went_on;
    }

    // The connection has ended: a line it cut off is dropped.
    void drop_partial();

  private:
    static void report_dropped_line(const char* why);
    static void report_too_long();

    LineCutter<kLongest> lines_;
    bool reported_too_long_ = false;  // for the line under way
};
