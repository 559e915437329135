// The control socket's watchers: clients that sent WATCH. Each is sent the
// state at once, then a line for every change, whichever thread made it,
// from the loop's thread only; one whose socket is full waits for room and
// then gets the state of that moment (it may skip states, never the last).
// A watcher has nothing to say: it keeps its stream when it half-closes,
// and one that keeps sending is dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/unique_fd.h"
#include "control/commands.h"
#include "core/attenuator.h"
#include "loop/event_loop.h"

// What a watcher may send after WATCH (a line end, stray requests) before
// it counts as flooding.
constexpr size_t kWatcherInputLimit = size_t{64} * 1024;

class Watchers final : public EventSource, public AttenuatorListener {
  public:
    // On the loop's thread, before any other thread uses the attenuator.
    Watchers(EventLoop& loop, Attenuator& attenuator);
    Watchers(const Watchers&) = delete;
    Watchers& operator=(const Watchers&) = delete;

    // Takes a client's socket (non-blocking) and sends it the state; false
    // (and the socket closed) when that fails or all places are taken.
    bool take(unique_fd fd);
    size_t count() const { return count_; }
    // How many have gone so far: a descriptor is free again after each.
    unsigned dropped() const { return dropped_; }
    void close_all();

    void ready(int fd, uint32_t events) override;
    // Sends each watcher with room the changes it has not had, in one
    // send: on the loop's thread, as soon as a change is made there, or
    // when another thread's change wakes the loop.
    void flush();
    void after_wait() override { flush(); }

    // On whichever thread made the change, the attenuator's lock held:
    // only notes it; the loop's thread sends it.
    void attenuator_changed(AttenuatorState before, AttenuatorState after) override;

  private:
    // The changes not yet fanned out, oldest first: a watcher with room
    // gets each; beyond this many (a burst of button edges faster than the
    // loop wakes) the oldest are skipped.
    static constexpr size_t kKeptChanges = 256;

    struct Watcher {
        unique_fd fd;
        bool reading = true;   // until it half-closes
        bool waiting = false;  // for room in its socket
        size_t heard = 0;      // bytes it sent after WATCH
        uint64_t seq = 0;      // of the last state queued to it
        // The rest of a line begun: a line goes out whole.
        char rest[kStatusRoom + 1] = {};
        size_t rest_length = 0;
    };

    Watcher* find(int fd);
    void drop(Watcher& w);
    // Sends text from `from` to `length`: whole lines ending (in text) at
    // line_ends, the first of them the state numbered first_seq. What the
    // socket does not take waits for room, the rest of a line begun kept.
    // false after a failure.
    bool push(Watcher& w, const char* text, size_t from, size_t length, const size_t* line_ends,
              uint64_t first_seq);
    // Room again: the rest of its line, then the latest state.
    bool resume(Watcher& w);
    void listen_for(const Watcher& w);

    EventLoop& loop_;
    std::array<Watcher, kMaxClients> table_;
    size_t count_ = 0;
    unsigned dropped_ = 0;
    AttenuatorState shown_;  // the latest state fanned out, and its seq
    uint64_t shown_seq_ = 0;

    // Changes come on any thread.
    std::mutex lock_;
    AttenuatorState latest_;  // under lock_, as the changes below
    uint64_t latest_seq_ = 0;
    std::array<AttenuatorState, kKeptChanges> changes_{};
    size_t change_count_ = 0;
    std::atomic<bool> due_{false};  // a change not yet fanned out
    unique_fd wake_;                // eventfd: a change on another thread
};
