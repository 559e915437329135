// Soak: all three inputs at once for a bounded load. 30 control clients send
// mixed requests while the button FIFO takes a thousand edges and a real
// lircd delivers a few hundred remote keys. Every reply is well formed; once
// all is quiet the relays show the state the daemon reports, and its
// descriptors and resident memory are back where they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Local actions for buttons 1, 3 and 4; BUTTON2 has lircd simulate KEY_1,
// whose command counts the simulations that came back.
const char kLircrc[] =
    "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n"
    "begin\n prog = tessvold\n button = KEY_VOLUMEDOWN\n config = hardware_control\nend\n"
    "begin\n prog = tessvold\n button = KEY_MUTE\n config = hardware_control\nend\n"
    "begin\n prog = tessvold\n button = KEY_1\n config = echo >> @DIR@/simulated\nend\n"
    "begin\n prog = tessvold\n button = BUTTON1\n config = hardware_control\nend\n"
    "begin\n prog = tessvold\n button = BUTTON2\n config = KEY_1\nend\n"
    "begin\n prog = tessvold\n button = BUTTON3\n config = hardware_control\nend\n"
    "begin\n prog = tessvold\n button = BUTTON4\n config = hardware_control\nend\n";

struct Load {
    int requests_per_client;
    int edges;  // a multiple of 4: mute, down, up, BUTTON2 in turn
    int keys;
};

struct Figures {
    std::atomic<long> replies{0};
    std::atomic<long> bad_replies{0};
    std::atomic<long> longest_reply_us{0};
    long keys_sent = 0;
    long edges_sent = 0;
};

bool well_formed(const std::string& request, const std::string& reply) {
    static const std::regex step("[0-9]|[1-5][0-9]|6[0-3]");
    if (request == "GET_VOLUME") return std::regex_match(reply, step);
    if (request == "GET_MUTE") return reply == "0" || reply == "1";
    if (request == "SET_VOLUME=64" || request == "VOLUME") return reply == "FAILURE";
    return reply == "SUCCESS";  // SET_VOLUME=0..63, SET_MUTE=0/1
}

std::string pick_request(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0:
        case 1:
            return "GET_VOLUME";
        case 2:
            return "GET_MUTE";
        case 3:
        case 4:
            return "SET_VOLUME=" + std::to_string(rng() % 64);
        case 5:
            return "SET_MUTE=" + std::to_string(rng() % 2);
        case 6:
            return "SET_VOLUME=64";
        default:
            return "VOLUME";
    }
}

class Soak : public testing::Test {
  protected:
    void SetUp() override {
        s.write_lircrc(kLircrc);
        ASSERT_TRUE(s.start());
    }

    void run(const Load& load, Figures& f) {
        std::vector<std::thread> threads;
        for (int c = 0; c < 30; ++c) {
            threads.emplace_back([&, c] {
                std::mt19937 rng(static_cast<unsigned>(c + 1));
                tt::ControlClient client(s.daemon.socket_path());
                for (int i = 0; i < load.requests_per_client; ++i) {
                    const std::string request = pick_request(rng);
                    const auto begun = std::chrono::steady_clock::now();
                    const std::string reply = client.request(request);
                    const long us =
                        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - begun)
                                              .count());
                    long longest = f.longest_reply_us;
                    while (us > longest && !f.longest_reply_us.compare_exchange_weak(longest, us)) {
                    }
                    ++f.replies;
                    if (!well_formed(request, reply)) {
                        if (++f.bad_replies <= 5) ADD_FAILURE() << request << " -> " << reply;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            // At most four BUTTON2 presses on their way at a time: the
            // daemon drops those beyond the four that may wait for lircd
            // behind the one it answers.
            const uint8_t buttons[] = {0xf7, 0xfd, 0xfe, 0xfb};
            long simulating = simulated;
            for (int i = 0; i < load.edges; ++i) {
                if (buttons[i % 4] == 0xfb) {
                    EXPECT_TRUE(
                        tt::wait_until([&] { return simulating - simulations() < 4; }, 60s));
                    ++simulating;
                }
                s.daemon.board().press(buttons[i % 4]);
            }
        });
        threads.emplace_back([&] {
            const char* keys[] = {"KEY_VOLUMEUP", "KEY_VOLUMEDOWN", "KEY_MUTE"};
            for (int i = 0; i < load.keys; ++i) EXPECT_TRUE(s.lircd.press(keys[i % 3]));
        });
        for (auto& t : threads) t.join();
        f.edges_sent += load.edges;
        f.keys_sent += load.keys;

        // Quiet: every BUTTON2 edge (the last of each four) came back from
        // lircd as a key, so all edges before it were handled; the sync key
        // goes behind every remote key.
        simulated += load.edges / 4;
        EXPECT_TRUE(tt::wait_until([&] { return simulations() == simulated; }, 60s))
            << "edges not all handled";
        EXPECT_TRUE(s.sync());
    }

    long simulations() const {
        return static_cast<long>(
            tt::count_occurrences(tt::read_file(s.dir.file("simulated")), "\n"));
    }

    // The daemon's descriptors apart from one probing client of ours. The
    // probe is accepted in a cycle that also reads the end of stream of the
    // clients that closed before it, so once it has its reply they are gone.
    int settled_descriptors() {
        tt::ControlClient probe(s.daemon.socket_path());
        if (probe.request("GET_MUTE") == "<no reply>") return -1;
        return s.daemon.open_descriptors() - 1;
    }

    void expect_relays_show_the_state() {
        const int volume = std::stoi(tt::request(s.daemon.socket_path(), "GET_VOLUME"));
        const bool muted = tt::request(s.daemon.socket_path(), "GET_MUTE") == "1";
        const std::vector<uint8_t> bytes = s.daemon.board().relay_bytes();
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), muted ? 0xbf - volume : 0xff - volume)
            << "step " << volume << (muted ? " muted" : "");
    }

    tt::LircSession s;
    long simulated = 0;
};

TEST_F(Soak, AllInputsAtOnceLeakNothing) {
    // A short warm-up first: the first use of each path may touch memory
    // for good (stacks, library buffers); growth is measured after it.
    Figures warm;
    run({50, 40, 15}, warm);
    ASSERT_EQ(warm.bad_replies, 0);
    const int fds_before = settled_descriptors();
    ASSERT_GT(fds_before, 0);
    const long rss_before = s.daemon.resident_kib();

    Figures f;
    const Load load = kSanitized ? Load{2000, 1000, 300} : Load{3000, 1000, 300};
    run(load, f);
    EXPECT_EQ(f.bad_replies, 0);
    EXPECT_EQ(f.replies, 30L * load.requests_per_client);
    expect_relays_show_the_state();

    // The clients have closed; the daemon lets their slots go.
    int fds_after = -1;
    EXPECT_TRUE(tt::wait_until([&] { return (fds_after = settled_descriptors()) == fds_before; }))
        << fds_after << " descriptors, " << fds_before << " before";
    const long rss_after = s.daemon.resident_kib();
    // Sanitizers keep freed memory in quarantine for a while.
    const long slack = kSanitized ? 16 * 1024 : 512;
    EXPECT_LE(rss_after, rss_before + slack)
        << "resident KiB " << rss_before << " -> " << rss_after;

    std::printf(
        "soak: %ld requests, %ld edges, %ld keys (+%ld simulated by BUTTON2), "
        "%ld bad replies, longest reply %.1f ms; descriptors %d -> %d; resident %ld -> %ld KiB\n",
        f.replies.load(), f.edges_sent, f.keys_sent, f.edges_sent / 4, f.bad_replies.load(),
        static_cast<double>(f.longest_reply_us) / 1000, fds_before, fds_after, rss_before,
        rss_after);

    s.daemon.signal(SIGTERM);
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
