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

inline long long monotonic_ms() {
    const timespec t = monotonic_now();
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
