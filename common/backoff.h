// How long a client waits before it connects again to a daemon that went
// away or broke its stream: at once the first time (a restart), then twice
// as long each time, up to a limit, until a connection has lasted.
#pragma once

class Backoff {
  public:
    Backoff(long long first_ms, long long longest_ms)
        : first_ms_(first_ms), longest_ms_(longest_ms) {}

    // The pause before the next try.
    long long next_ms() {
        const long long pause = next_ms_;
        next_ms_ = next_ms_ == 0                ? first_ms_
                   : next_ms_ * 2 > longest_ms_ ? longest_ms_
                                                : next_ms_ * 2;
        return pause;
    }
    // A connection that lasted: the next break is tried again at once.
    void reset() { next_ms_ = 0; }

  private:
    long long first_ms_;
    long long longest_ms_;
    long long next_ms_ = 0;
};
