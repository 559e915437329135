#include "lirc/key_lines.h"

#include <cstdio>

#include "util/program.h"

namespace {

void report_dropped_line(const char* why) {
    std::fprintf(stderr, "%s: key line from lircd dropped: %s\n", kProgramName, why);
}

}  // namespace

void KeyLineCutter::append(const char* data, size_t size) {
    if (too_long_) return;
    if (size > kLongest - length_) {
        static_assert(kLongest == 249, "the report names the limit");
        report_dropped_line("longer than 249 characters");
        too_long_ = true;
        return;
    }
    if (std::memchr(data, '\0', size) != nullptr) zero_byte_ = true;
    std::memcpy(line_ + length_, data, size);
    length_ += size;
}

bool KeyLineCutter::end_line() {
    const bool whole = !too_long_ && !zero_byte_;
    if (!too_long_ && zero_byte_) report_dropped_line("it holds a zero byte");
    if (whole) {
        line_[length_] = '\n';
        line_[length_ + 1] = '\0';
    }
    length_ = 0;
    too_long_ = false;
    zero_byte_ = false;
    return whole;
}

void KeyLineCutter::drop_partial() {
    if (!too_long_ && length_ > 0) report_dropped_line("the connection ended inside it");
    length_ = 0;
    too_long_ = false;
    zero_byte_ = false;
}
