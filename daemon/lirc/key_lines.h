// lircd's key stream cut into lines in fixed room, however it arrives. A
// line a key event can be (no zero byte, at most kLongest characters, the
// most lirc_code2char takes) goes to take with its newline and a zero byte
// after it; any other is dropped with one report on standard error.
#pragma once

#include <cstddef>
#include <cstring>

class KeyLineCutter {
  public:
    // lirc_code2char sends "CODE <line>\n" in a 256-byte packet.
    static constexpr size_t kLongest = 249;

    // take(char* line) answers false to stop; then feed does too, and the
    // rest of data is not looked at.
    template <typename Take>
    bool feed(const char* data, size_t size, Take&& take) {
        while (size > 0) {
            const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            const size_t piece = newline != nullptr ? static_cast<size_t>(newline - data) : size;
            append(data, piece);
            if (newline == nullptr) return true;
            data += piece + 1;
            size -= piece + 1;
            if (end_line() && !take(line_)) return false;
        }
        return true;
    }

    // The connection has ended: a line it cut off is dropped.
    void drop_partial();

  private:
    void append(const char* data, size_t size);
    bool end_line();  // true when line_ holds a line to take

    char line_[kLongest + 2] = {};  // the line, its newline and a zero byte
    size_t length_ = 0;
    bool too_long_ = false;  // reported; the rest of the line is skipped
    bool zero_byte_ = false;
};
