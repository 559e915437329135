// The main thread's loop: one epoll wait on the descriptors of every
// source (the control socket and its clients, the watchers, lircd, the
// signals), each ready one handed to the source that added it. A
// descriptor that is not ready costs nothing in a wait, so idle clients do
// not slow the others down.
#pragma once

#include <sys/epoll.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/unique_fd.h"

// What the loop serves. Everything runs on the loop's thread.
class EventSource {
  public:
    // A descriptor this source added is ready: events as epoll gives them
    // (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR).
    virtual void ready(int fd, uint32_t events) = 0;
    // Once every wait has been served: work that follows it.
    virtual void after_wait() {}
    // Before every wait: the time from now until the source must be called
    // again (through after_wait) with nothing ready; false for none, so an
    // idle daemon never wakes.
    virtual bool due_in(timespec& left) {
        (void)left;
        return false;
    }

  protected:
    ~EventSource() = default;
};

class EventLoop {
  public:
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Waits for events on fd for source; 0, or -1 with errno. A source
    // must outlive its descriptors' registrations.
    int add(int fd, uint32_t events, EventSource& source);
    int modify(int fd, uint32_t events, EventSource& source);
    // Closing a descriptor removes it too.
    void remove(int fd);
    // A source with nothing to wait on yet is asked for its due time and
    // told after each wait all the same.
    void attach(EventSource& source);

    // Waits on block_loop_signals()'s descriptor too, which it then owns.
    // Without it only stop() ends the loop (tests).
    void take_signals(int signal_fd);

    // Until a stop signal comes or stop() is called.
    void run();
    // One wait of at most limit (null: none, but a due source's time
    // holds), then everything ready served: the number of ready
    // descriptors, or -1 with errno.
    int run_once(const timespec* limit = nullptr);
    // Ends run() once the wait it is in has been served.
    void stop() { stopped_ = true; }
    bool stopped() const;

    // The calling thread is serving a wait of some loop: what it changes
    // is seen at the end of that wait without any wake-up.
    static bool serving();

  private:
    // The index of source in sources_, attaching it first.
    int index_of(EventSource& source);
    int control(int op, int fd, uint32_t events, EventSource& source);

    unique_fd epoll_;
    unique_fd signals_;
    std::atomic<bool> stopped_{false};  // stop() may come from another thread
    // A handful: the control server, its watchers, lircd, an input device
    // source.
    std::array<EventSource*, 8> sources_{};
    size_t source_count_ = 0;
};
