// CLOCK_MONOTONIC time points as timespec, for waits that must not follow
// changes of the wall clock.
#pragma once

#include <time.h>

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

inline long long monotonic_ms() {
    const timespec t = monotonic_now();
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
