// The attenuator: the volume step and the mute flag, shown on the relays.
// Every operation that reads or changes the state runs under one lock,
// relay write and pre-step included, so the relays always end up showing
// the last state set, whichever thread set it.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

#include "core/relay_byte.h"

class Board;

struct AttenuatorState {
    int step = kStartStep;
    bool muted = false;
    bool operator==(const AttenuatorState&) const = default;
};

// Told of every change of step or mute (the state saver; watchers of the
// control socket). Called with the attenuator's lock held, right after the
// relays were written: calls come in the order of the changes and never
// overlap, so the last call always carries the state the relays show. A
// listener must return quickly, must not block, and must not call the
// attenuator back.
class AttenuatorListener {
  public:
    virtual void attenuator_changed(AttenuatorState before, AttenuatorState after) = 0;

  protected:
    ~AttenuatorListener() = default;
};

class Attenuator {
  public:
    // max_step (0..63): no operation takes the step above it; the start
    // state is held to it too.
    explicit Attenuator(Board& board, int max_step = kMaxStep);

    // Before any other thread uses the attenuator; a handful at most.
    void add_listener(AttenuatorListener& listener);

    // Shows the state the daemon starts in, its step held to the limit:
    // one write, the muted byte straight away when muted.
    void start(AttenuatorState state);

    // One step up or down, sound on; false (nothing written) at the limit.
    // after, when given, gets the state the call left: a reply that shows
    // it must not pick up a change made since by another thread.
    bool step_up(AttenuatorState* after = nullptr);
    bool step_down(AttenuatorState* after = nullptr);
    // The step, sound on; false (nothing written) outside 0..max_step().
    // The relays are written also when the step is already set.
    bool set_step(int step);
    // The same, but mute stays as it is: while muted the relays only ever
    // get muted bytes.
    bool set_step_keeping_mute(int step);
    void toggle_mute(AttenuatorState* after = nullptr);
    // false (nothing written) outside 0..1.
    bool set_mute(int flag);

    AttenuatorState state() const;
    int step() const { return state().step; }
    int max_step() const { return max_step_; }
    bool muted() const { return state().muted; }

  private:
    // Shows state_ on the relays and tells the listeners when it changed.
    // Caller holds the lock.
    void show(AttenuatorState before);

    bool in_range(int step) const { return step >= 0 && step <= max_step_; }

    Board& board_;
    const int max_step_;
    mutable std::mutex lock_;
    AttenuatorState state_;
    std::array<AttenuatorListener*, 4> listeners_{};
    size_t listener_count_ = 0;
};
