// A stand-in for lircd that misbehaves on purpose, for what a real lircd
// never sends: it accepts every connection, records the lines that come in,
// and sends only what the test tells it to. Connections are numbered from 0
// in the order they came; a daemon started against it makes its key
// connection (lirc_init) first and its command connection second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tt {

class FakeLircd {
  public:
    explicit FakeLircd(std::string path);
    ~FakeLircd();
    FakeLircd(const FakeLircd&) = delete;
    FakeLircd& operator=(const FakeLircd&) = delete;

    bool listening() const { return listener_ >= 0; }
    const std::string& path() const { return path_; }

    // Waits until `count` connections have come.
    bool wait_for_connections(size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the `nth` line (from 1) starting with prefix, on any
    // connection; the connection's number, or -1.
    int wait_for_line(const std::string& prefix, size_t nth = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The highest-numbered connection whose peer has not closed it, or -1.
    int newest_open();
    // Sends all of bytes on a connection; false when the peer has gone or
    // has not taken them within 30 seconds.
    bool send(size_t connection, const std::string& bytes);
    // End of stream for the peer.
    void hang_up(size_t connection);

  private:
    struct Line {
        size_t connection;
        std::string text;
    };
    void serve();
    int fd_of(size_t connection);

    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> connections_;  // closed only by the destructor
    std::vector<bool> ended_;       // end of stream seen
    std::vector<Line> lines_;
    std::thread thread_;
};

}  // namespace tt
