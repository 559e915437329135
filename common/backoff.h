// How long a client waits before it connects again to a daemon that went
// away or broke its stream: the first pause, then twice as long each time,
// up to the longest, until a connection has lasted.
#pragma once

class Backoff {
  public:
    Backoff(long long first_ms, long long longest_ms)
        : first_ms_(first_ms), longest_ms_(longest_ms), next_ms_(first_ms) {}

    // The pause before the next try.
    long long next_ms() {
        const long long pause = next_ms_;
        next_ms_ = next_ms_ * 2 > longest_ms_ ? longest_ms_ : next_ms_ * 2;
        return pause;
    }
    // A connection that lasted: the pauses start again from the first.
    void reset() { next_ms_ = first_ms_; }

  private:
    long long first_ms_;
    long long longest_ms_;
    long long next_ms_;
};
