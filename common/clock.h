// CLOCK_MONOTONIC time points, for waits that must not follow changes of the
// wall clock, and deadlines that bound a whole exchange however many waits
// it takes.
#pragma once

#include <time.h>

#include <climits>

inline timespec monotonic_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

inline bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// b - a, for b not before a.
inline timespec difference(const timespec& a, const timespec& b) {
    timespec d{b.tv_sec - a.tv_sec, b.tv_nsec - a.tv_nsec};
    if (d.tv_nsec < 0) {
        d.tv_nsec += 1000000000L;
        --d.tv_sec;
    }
    return d;
}

// t + d, d not negative.
inline timespec later(const timespec& t, const timespec& d) {
    timespec r{t.tv_sec + d.tv_sec, t.tv_nsec + d.tv_nsec};
    if (r.tv_nsec >= 1000000000L) {
        r.tv_nsec -= 1000000000L;
        ++r.tv_sec;
    }
    return r;
}

inline long long monotonic_ns() {
    const timespec t = monotonic_now();
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline long long monotonic_ms() {
    return monotonic_ns() / 1000000;
}

// A point in time after which a wait gives up. Copied freely: every wait of
// one exchange takes the same deadline.
class Deadline {
  public:
    static Deadline after_ms(long long ms) { return Deadline(monotonic_ns() + ms * 1000000LL); }

    bool passed() const { return monotonic_ns() >= at_ns_; }
    // For poll(2): the milliseconds left, rounded up so that a wait never
    // ends just before the deadline and spins.
    int poll_ms() const {
        const long long left = at_ns_ - monotonic_ns();
        if (left <= 0) return 0;
        const long long ms = (left + 999999) / 1000000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

  private:
    explicit Deadline(long long at_ns) : at_ns_(at_ns) {}
    long long at_ns_;
};
