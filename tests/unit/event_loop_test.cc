// The event loop through its interface: a stop signal is seen in the wait
// it comes in, however busy the descriptors are; a source's due time wakes
// the loop without any descriptor, and nothing wakes it otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "loop/event_loop.h"
#include "loop/signals.h"

namespace {

// A descriptor that stays ready: an eventfd that is never read.
class AlwaysReady final : public EventSource {
  public:
    explicit AlwaysReady(EventLoop& loop) : fd_(eventfd(1, EFD_CLOEXEC)) {
        loop.add(fd_.get(), EPOLLIN, *this);
    }
    void ready(int, uint32_t) override { ++calls; }
    int calls = 0;

  private:
    unique_fd fd_;
};

// Wants to be called again once, `after` from its first question.
class DueOnce final : public EventSource {
  public:
    explicit DueOnce(timespec after) : after_(after) {}
    void ready(int, uint32_t) override {}
    void after_wait() override {
        if (!before(monotonic_now(), due_)) done = true;
        ++waits;
    }
    bool due_in(timespec& left) override {
        if (!asked_) {
            asked_ = true;
            due_ = later(monotonic_now(), after_);
        }
        const timespec now = monotonic_now();
        if (done || !before(now, due_)) return false;
        left = difference(now, due_);
        return true;
    }
    bool done = false;
    int waits = 0;

  private:
    timespec after_;
    timespec due_{};
    bool asked_ = false;
};

// Each test runs in a process of its own (the stop flag is the process's).
TEST(EventLoopTest, StopSignalIsSeenWhileADescriptorIsAlwaysReady) {
    catch_stop_signals();
    block_loop_signals();
    EventLoop loop;
    loop.take_signals(loop_signal_fd());
    AlwaysReady busy(loop);

    ASSERT_EQ(loop.run_once(), 1);
    EXPECT_FALSE(loop.stopped());
    for (const int sig : {SIGALRM, SIGCHLD}) {
        ASSERT_EQ(raise(sig), 0);
        loop.run_once();
        EXPECT_FALSE(loop.stopped()) << strsignal(sig) << " only wakes the loop";
    }
    ASSERT_EQ(raise(SIGUSR2), 0);  // blocked: pending until the loop takes it
    loop.run_once();
    EXPECT_TRUE(loop.stopped()) << "the ready descriptor held the stop off";
    EXPECT_EQ(busy.calls, 4);
}

TEST(EventLoopTest, DueTimeWakesTheLoopOnce) {
    EventLoop loop;
    DueOnce due({0, 20'000'000});
    loop.attach(due);
    // No descriptor at all: the wait ends at the due time, and again only
    // for a time not quite reached (rounded to the wait's milliseconds).
    while (!due.done) ASSERT_EQ(loop.run_once(), 0);
    EXPECT_LE(due.waits, 3);
    const int waits = due.waits;
    const timespec limit{0, 30'000'000};
    const timespec start = monotonic_now();
    EXPECT_EQ(loop.run_once(&limit), 0);
    EXPECT_EQ(due.waits, waits + 1);
    EXPECT_FALSE(before(monotonic_now(), later(start, {0, 29'000'000})))
        << "nothing due: only the limit ends the wait";
}

}  // namespace
