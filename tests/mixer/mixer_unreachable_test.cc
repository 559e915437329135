// The plugin against a daemon that takes connections but never answers (one
// under SIGSTOP) and against a server that breaks the watch stream after
// its first line: a call waits for the daemon once, not once a request,
// and a broken stream is opened again less and less often.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "alsa_clients.h"
#include "harness.h"
#include "scripted_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a server was sent, each request once, in order.
class Requests {
  public:
    void add(const std::string& request) {
        const std::lock_guard<std::mutex> hold(lock_);
        all_.push_back(request);
        times_.push_back(Clock::now());
    }
    std::vector<std::string> all() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return all_;
    }
    size_t count(const std::string& request) const {
        const std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        for (const std::string& r : all_) n += r == request;
        return n;
    }
    // When the n-th request (from 0) of that text came.
    Clock::time_point time_of(const std::string& request, size_t n) const {
        const std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < all_.size(); ++i) {
            if (all_[i] == request && n-- == 0) return times_[i];
        }
        return {};
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> all_;
    std::vector<Clock::time_point> times_;
};

std::string joined(const std::vector<std::string>& requests) {
    std::string text;
    for (const std::string& r : requests) text += r + "; ";
    return text;
}

class UnreachableDaemon : public testing::Test {
  protected:
    tt::ScopedTempDir dir;
    Requests requests;
    // Takes every connection and every request, and answers none.
    tt::ScriptedServer silent{dir.file("tess"), [this](int fd, int) {
                                  for (std::string r; !(r = silent.next_request(fd)).empty();) {
                                      requests.add(r);
                                  }
                              }};
    tt::AlsaClients alsa{dir, dir.file("tess")};
};

// Each client's run: its reads and writes wait out one request's time
// limit in all; the rest give the last state known (0 and muted) or fail
// at once.
TEST_F(UnreachableDaemon, OneClientRunWaitsOnce) {
    ASSERT_TRUE(silent.listening());
    struct Case {
        const char* name;
        bool system_client;  // amixer, else ctl_probe
        std::vector<std::string> args;
        std::string out_has;
    };
    const Case cases[] = {
        {"ctl_probe read (both elements)", false, {"read"}, "0 0\n"},
        {"amixer sget", true, {"sget", "Master"}, "Playback 0 [0%] [off]"},
        {"amixer sset", true, {"sset", "Master", "20"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.system_client && !tt::AlsaClients::system_clients()) continue;
        const size_t before = requests.count("GET_STATUS");
        const tt::ProcessResult r = c.system_client ? alsa.amixer(c.args) : alsa.probe(c.args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out << r.err;
        EXPECT_EQ(requests.count("GET_STATUS") - before, 1u) << joined(requests.all());
        for (const std::string& req : requests.all()) {
            EXPECT_TRUE(req == "GET_STATUS" || req == "WATCH") << req;
        }
    }
}

// A subscribing client (a player) opens at once: the watch stream is not
// waited for, and the reads of its start wait once.
TEST_F(UnreachableDaemon, ASubscribingClientOpensWithOneWait) {
    ASSERT_TRUE(silent.listening());
    tt::EventWatcher watcher(alsa, dir.file("events"));
    EXPECT_EQ(watcher.wait_ready(), "ready 0 0");
    EXPECT_EQ(requests.count("GET_STATUS"), 1u) << joined(requests.all());
    ASSERT_TRUE(tt::wait_until([&] { return requests.count("WATCH") == 1; }))
        << joined(requests.all());
}

// A server that answers GET_STATUS but ends every watch stream after its
// first line: each new stream comes later than the one before.
TEST(BrokenWatchStream, IsOpenedAgainWithABackoff) {
    tt::ScopedTempDir dir;
    Requests requests;
    tt::ScriptedServer server(dir.file("tess"), [&](int fd, int) {
        for (std::string r; !(r = tt::read_request(fd)).empty();) {
            requests.add(r);
            if (r == "WATCH") {
                tt::send_text(fd, "31 0\n");
                return;
            }
            tt::send_text(fd, r == "GET_STATUS" ? "31 0" : "FAILURE");
        }
    });
    ASSERT_TRUE(server.listening());
    tt::AlsaClients alsa(dir, dir.file("tess"));
    tt::EventWatcher watcher(alsa, dir.file("events"));
    EXPECT_EQ(watcher.wait_ready(), "ready 31 1");
    ASSERT_TRUE(tt::wait_until([&] { return requests.count("WATCH") >= 4; }, 30s));
    // At once after a stream that lasted, then after pauses that grow:
    // the three pauses before the fourth stream are 250, 500 and 1000 ms.
    const auto first = requests.time_of("WATCH", 0);
    const auto fourth = requests.time_of("WATCH", 3);
    EXPECT_GE(fourth - first, 1750ms);
    EXPECT_TRUE(watcher.running());
}

}  // namespace
