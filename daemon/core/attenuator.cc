/*
 * Holds the volume step and the mute flag and puts them on the relays. A change takes lock_, keeps
 * a copy of the old state, sets the new one and calls show(), which writes the relays and then
 * tells the listeners. All of this happens under the lock, so relay writes and notices keep the
 * order of the changes, and a slow listener holds up other callers.
 */
#include "core/attenuator.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"

namespace {

void pause_500us() {
    // An interrupted sleep writes the time left back into pause, so the loop sleeps only the
    // remainder.
    timespec pause{0, 500L * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) != 0) {
    }
}

}  // namespace

Attenuator::Attenuator(Board& board, int max_step)
    : board_(board), max_step_(std::clamp(max_step, 0, kMaxStep)) {
    // The initial step may lie above a low maximum.
    state_.step = std::min(state_.step, max_step_);
}

void Attenuator::add_listener(AttenuatorListener& listener) {
    if (listener_count_ == listeners_.size()) std::abort();  // a wiring fault
    listeners_[listener_count_++] = &listener;
}

// Expects lock_ to be held and state_ to be the new state already.
void Attenuator::show(AttenuatorState before) {
    if (needs_pre_step(state_.step, state_.muted)) {
        board_.write_relays(kPreStepByte);  // a failure shows in the write after it
        pause_500us();
    }
    if (board_.write_relays(relay_byte(state_.step, state_.muted)) < 0) {
        std::fputs("Error: Writing on I2C\n", stderr);
    }
    // The relays are written even if nothing changed, but listeners hear only of real changes. A
    // failed write does not take the state back.
    if (state_ == before) return;
    for (size_t i = 0; i < listener_count_; ++i) listeners_[i]->attenuator_changed(before, state_);
}

void Attenuator::start(AttenuatorState state) {
    std::lock_guard lock(lock_);
    const AttenuatorState before = state_;
    // An out-of-range step is clamped here, where set_step() refuses it.
    state_ = {std::clamp(state.step, 0, max_step_), state.muted};
    show(before);
}

bool Attenuator::step_up(AttenuatorState* after) {
    std::lock_guard lock(lock_);
    // Filled in before the limit check, so a refused step still reports the current state.
    if (after != nullptr) *after = state_;
    if (state_.step >= max_step_) return false;
    const AttenuatorState before = state_;
    // A step also ends mute: 12 muted becomes 13 unmuted. At the maximum the function has already
    // returned, and mute stays.
    state_ = {state_.step + 1, false};
    show(before);
    if (after != nullptr) *after = state_;
    return true;
}

bool Attenuator::step_down(AttenuatorState* after) {
    std::lock_guard lock(lock_);
    if (after != nullptr) *after = state_;
    if (state_.step <= 0) return false;
    const AttenuatorState before = state_;
    state_ = {state_.step - 1, false};
    show(before);
    if (after != nullptr) *after = state_;
    return true;
}

bool Attenuator::set_step(int step) {
    if (!in_range(step)) return false;
    std::lock_guard lock(lock_);
    const AttenuatorState before = state_;
    state_ = {step, false};
    show(before);
    return true;
}

bool Attenuator::set_step_keeping_mute(int step) {
    if (!in_range(step)) return false;
    std::lock_guard lock(lock_);
    const AttenuatorState before = state_;
    state_.step = step;
    show(before);
    return true;
}

void Attenuator::toggle_mute(AttenuatorState* after) {
    std::lock_guard lock(lock_);
    const AttenuatorState before = state_;
    state_.muted = !state_.muted;
    show(before);
    // Copied under the lock, so it is this change's result and not another thread's.
    if (after != nullptr) *after = state_;
}

bool Attenuator::set_mute(int flag) {
    if (flag < 0 || flag > 1) return false;
    std::lock_guard lock(lock_);
    const AttenuatorState before = state_;
    state_.muted = flag == 1;
    show(before);
    return true;
}

AttenuatorState Attenuator::state() const {
    std::lock_guard lock(lock_);
    return state_;
}
