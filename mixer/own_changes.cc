/*
 * Keeps a ring of awaited states, oldest first; expect appends, is_echo consumes from the front.
 */
#include "own_changes.h"

void OwnChanges::expect(const State& state, long long now_ms) {
    // Full: the oldest echo is the one least likely still to come.
    if (count_ == kCapacity) drop_front(1);
    entries_[(head_ + count_) % kCapacity] = {state, now_ms + kEchoTimeoutMs};
    ++count_;
}

bool OwnChanges::is_echo(const State& line, long long now_ms) {
    while (count_ > 0 && entries_[head_].expires_ms < now_ms) drop_front(1);
    for (size_t i = 0; i < count_; ++i) {
        if (entries_[(head_ + i) % kCapacity].state == line) {
            drop_front(i + 1);
            return true;
        }
    }
    clear();
    return false;
}

void OwnChanges::drop_front(size_t n) {
    head_ = (head_ + n) % kCapacity;
    count_ -= n;
}
