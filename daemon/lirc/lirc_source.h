// Remote keys in the event loop: lircd's connection waited on while there
// is one, the tries at reconnecting as the loop's due times, and the
// commands started from keys collected after every wait.
#pragma once

#include "loop/event_loop.h"

class LircInput;

class LircSource final : public EventSource {
  public:
    LircSource(EventLoop& loop, LircInput& lirc) : loop_(loop), lirc_(lirc) {}
    LircSource(const LircSource&) = delete;
    LircSource& operator=(const LircSource&) = delete;

    // After LIRC's start-up; without it the loop never waits on lircd.
    void start();

    void ready(int fd, uint32_t events) override;
    void after_wait() override;
    bool due_in(timespec& left) override;

  private:
    // Waits on the connection lircd has now, if any.
    void follow_connection();

    EventLoop& loop_;
    LircInput& lirc_;
    bool started_ = false;
    int waited_on_ = -1;
};
