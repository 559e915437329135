// A WATCH stream, as it arrives in reads of any size, cut into its lines
// "<step> <mute>\n" and read.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/line_cutter.h"
#include "common/state.h"

class WatchLines {
  public:
    // Longer lines than this are no state and come cut to it.
    static constexpr size_t kLongestLine = 63;
    // "63 1": anything longer is no state line.
    static constexpr size_t kLongestState = 4;

    // Calls on_state(State) for each line completed by bytes[0..n), in
    // order. False once the stream holds something no state line can be
    // (FAILURE from a daemon without WATCH): the stream is of no use then,
    // and the rest is not read.
    template <class OnState>
    bool feed(const char* bytes, size_t n, OnState&& on_state) {
        bool bad = false;
        lines_.feed(bytes, n, [&](const char* line, size_t length, bool cut) {
            State state;
            if (cut || !parse_status(line, length, state)) return !(bad = true);
            on_state(state);
            return true;
        });
        return !bad && lines_.partial().size() <= kLongestState;
    }

    // Every line as it came, parsed or not: on_line(char* line, size_t
    // length, bool cut) as LineCutter gives it, false to stop.
    template <class OnLine>
    bool feed_lines(const char* bytes, size_t n, OnLine&& on_line) {
        return lines_.feed(bytes, n, on_line);
    }

    // What came after the last line end: a refusal has none.
    std::string_view partial() const { return lines_.partial(); }
    void clear() { lines_.clear(); }

  private:
    LineCutter<kLongestLine> lines_;
};
