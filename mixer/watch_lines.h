// Cuts a WATCH stream, as it arrives in reads of any size, into its lines
// "<step> <mute>\n", and reads each.
#pragma once

#include <cstddef>

#include "mixer_state.h"

class WatchLines {
  public:
    // Calls on_line(state) for each line completed by bytes[0..n), in
    // order. False at the first byte that cannot belong to a watch line
    // (the stream is then of no use; what follows is not read).
    template <class OnLine>
    bool feed(const char* bytes, size_t n, OnLine&& on_line);
    void clear() { len_ = 0; }

  private:
    // "63 1" is the longest line; a partial one waits here. Anything longer
    // (FAILURE from a daemon without WATCH) is no watch line.
    char line_[4] = {};
    size_t len_ = 0;
};

template <class OnLine>
bool WatchLines::feed(const char* bytes, size_t n, OnLine&& on_line) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\n') {
            if (len_ == sizeof line_) return false;
            line_[len_++] = bytes[i];
            continue;
        }
        MixerState state;
        if (!parse_state(line_, len_, state)) return false;
        len_ = 0;
        on_line(state);
    }
    return true;
}
