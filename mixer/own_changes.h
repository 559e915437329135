// Tells the lines of a handle's watch stream that only report its own writes
// (already known) from changes made by anyone else.
//
// Each change a write makes comes back as a line, later and in order, and a
// slow stream may skip lines. Taking such an echo as news would put a value
// the handle has already moved past back into its state: a slider moved
// 32, 33, 32 would find 32 "already set" and end at 33.
#pragma once

#include <cstddef>

#include "common/state.h"

class OwnChanges {
  public:
    // A write of ours left the daemon in `state`.
    void expect(const State& state, long long now_ms);
    // Whether `line` echoes one of our writes (it and the echoes before it
    // are then done with). A line that is none of them is someone else's
    // change: the echoes still expected are forgotten, as they would be
    // older than it.
    bool is_echo(const State& line, long long now_ms);
    void clear() { count_ = 0; }
    size_t expected() const { return count_; }

    // A write the daemon took without a change sends no line: the echo
    // expected for it is given up after this long.
    static constexpr long long kEchoTimeoutMs = 1000;
    static constexpr size_t kCapacity = 8;

  private:
    void drop_front(size_t n);

    struct Entry {
        State state;
        long long expires_ms;
    };
    Entry entries_[kCapacity] = {};
    size_t head_ = 0;
    size_t count_ = 0;
};
