// The thread that takes a backend's button edges: it owns the descriptor
// the edges come from (the GPIO line request, the simulated board's FIFO),
// as libgpiod's line request owns its line. Stopping the watch (or
// destroying it) lets a press in progress finish, hands on no edge after it
// (shut-down must not wait for presses that were queued behind), then ends
// the thread and closes the descriptor.
#pragma once

#include <pthread.h>

#include <atomic>

#include "board/board.h"
#include "common/unique_fd.h"

// A backend's side: called each time the edge descriptor is readable, it
// reads once and calls handler.on_button_edge() for each edge read. false
// when the descriptor has failed, which ends the thread.
class EdgeReader {
  public:
    virtual bool read_edges(int fd, ButtonHandler& handler) = 0;
    // A backend that can end a read of fd that is waiting (wake) has the
    // thread wait in that read alone: one system call an edge instead of a
    // poll and a read. Others have it poll a wake-up descriptor beside fd.
    virtual bool can_wake() const { return false; }
    virtual void wake(int /*fd*/) {}

  protected:
    ~EdgeReader() = default;
};

class EdgeWatch final : private ButtonHandler {
  public:
    EdgeWatch() = default;
    ~EdgeWatch() { stop(); }
    EdgeWatch(const EdgeWatch&) = delete;
    EdgeWatch& operator=(const EdgeWatch&) = delete;

    // Starts the thread on source, with every signal blocked; false with
    // errno (and source closed). The reader and the handler must outlive
    // the watch. Not while running.
    bool start(unique_fd source, EdgeReader& reader, ButtonHandler& handler);
    // Nothing when not running; may start again after.
    void stop();
    bool running() const { return running_; }

  private:
    static void* run(void* watch);
    void take_edges();
    void read_until_stopped();
    void on_button_edge() override;  // the handler's, unless stopping

    unique_fd source_;
    unique_fd wake_;  // eventfd: stop's request, unless the reader wakes
    bool reader_wakes_ = false;
    EdgeReader* reader_ = nullptr;
    ButtonHandler* handler_ = nullptr;
    std::atomic<bool> stopping_{false};
    bool running_ = false;
    pthread_t thread_{};
};
