// The thread that takes a backend's button edges: it owns the descriptor
// the edges come from (the GPIO line request, the simulated board's FIFO),
// as libgpiod's line request owns its line. Destroying the watch lets a
// press in progress finish, hands on no edge after it (shut-down must not
// wait for presses that were queued behind), then stops the thread and
// closes the descriptor.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

#include "board/board.h"
#include "util/unique_fd.h"

// A backend's side: called each time the edge descriptor is readable, it
// reads once and calls handler.on_button_edge() for each edge read. false
// when the descriptor has failed, which ends the thread.
class EdgeReader {
  public:
    virtual bool read_edges(int fd, ButtonHandler& handler) = 0;

  protected:
    ~EdgeReader() = default;
};

class EdgeWatch final : private ButtonHandler {
  public:
    // Starts the thread, with every signal blocked; null with errno. The
    // reader and the handler must outlive the watch.
    static std::unique_ptr<EdgeWatch> start(unique_fd source, EdgeReader& reader,
                                            ButtonHandler& handler);
    ~EdgeWatch();
    EdgeWatch(const EdgeWatch&) = delete;
    EdgeWatch& operator=(const EdgeWatch&) = delete;

  private:
    EdgeWatch(unique_fd source, unique_fd wake, EdgeReader& reader, ButtonHandler& handler);
    static void* run(void* watch);
    void take_edges();
    void on_button_edge() override;  // the handler's, unless stopping

    unique_fd source_;
    unique_fd wake_;  // eventfd: the destructor's stop request
    EdgeReader& reader_;
    ButtonHandler& handler_;
    std::atomic<bool> stopping_{false};
    pthread_t thread_{};
};
