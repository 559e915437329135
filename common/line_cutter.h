// A byte stream, as it arrives in reads of any size, cut into lines in a
// fixed room: one cutter for the control protocol's WATCH stream, lircd's
// key events and replies, and the simulated board's button FIFO.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

template <size_t Longest>
class LineCutter {
  public:
    static constexpr size_t kLongest = Longest;

    // Calls take(char* line, size_t length, bool cut) for each line that
    // data completes, in order: the line without its newline and with a
    // zero byte after it (the room holds one more byte beyond that, so a
    // taker may put the newline back). A line longer than kLongest comes
    // with cut set, holding its first kLongest bytes. take answers false to
    // stop; feed does too and the rest of data is not looked at.
    template <typename Take>
    bool feed(const char* data, size_t size, Take&& take) {
        size_t used = 0;
        return cut(data, size, take, used);
    }
    // The same for a reader that keeps what comes after the line a taker
    // stopped at: returns how many bytes of data were looked at, all of
    // them unless take stopped, then up to that line's newline.
    template <typename Take>
    size_t feed_some(const char* data, size_t size, Take&& take) {
        size_t used = 0;
        cut(data, size, take, used);
        return used;
    }

    // The line begun and not yet ended (its first kLongest bytes).
    std::string_view partial() const { return {line_, length_}; }
    // The line begun is longer than kLongest already.
    bool overflowing() const { return cut_; }
    // Forgets the line begun: the stream it came from has ended.
    void clear() {
        length_ = 0;
        cut_ = false;
    }

  private:
    template <typename Take>
    bool cut(const char* data, size_t size, Take&& take, size_t& used) {
        const char* const begin = data;
        while (size > 0) {
            const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            const size_t piece = newline != nullptr ? static_cast<size_t>(newline - data) : size;
            append(data, piece);
            if (newline == nullptr) break;
            data += piece + 1;
            size -= piece + 1;
            line_[length_] = '\0';
            const bool was_cut = cut_;
            const size_t length = length_;
            length_ = 0;
            cut_ = false;
            if (!take(line_, length, was_cut)) {
                used = static_cast<size_t>(data - begin);
                return false;
            }
        }
        used = static_cast<size_t>(data - begin) + size;
        return true;
    }

    void append(const char* data, size_t size) {
        const size_t room = kLongest - length_;
        if (size > room) {
            cut_ = true;
            size = room;
        }
        std::memcpy(line_ + length_, data, size);
        length_ += size;
    }

    char line_[kLongest + 2] = {};  // the line, a zero byte, and room for a newline
    size_t length_ = 0;
    bool cut_ = false;
};
