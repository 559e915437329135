// WATCH over a real socket: the state at once, then a line after every
// change from any of the three inputs, in the same order for every
// watcher; a watcher that does not read holds nobody up and still gets the
// last state; watchers hold client slots and give them back.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "lircd.h"

namespace {

constexpr int kMaxClients = 30;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Bytes sent on a Unix stream socket that its peer has not read yet.
int unread_by_peer(int fd) {
    int n = -1;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

class WatchTest : public testing::Test {
  protected:
    void SetUp() override {
        daemon.start({"-l"});
        ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    }
    std::string ask(const std::string& command) {
        return tt::request(daemon.socket_path(), command);
    }

    tt::ScopedTempDir dir;
    tt::Daemon daemon{dir};
};

// A line for each change, none where nothing changed; the last request
// is a sentinel: once its line is in, every line before it is.
TEST_F(WatchTest, StateAtOnceThenALinePerChange) {
    tt::Watcher watcher(daemon.socket_path());
    ASSERT_TRUE(watcher.connected());
    EXPECT_EQ(watcher.next(), "31 0");

    const struct {
        const char* request;
        const char* reply;
        const char* line;  // "" when none may come
    } steps[] = {
        {"SET_VOLUME=40", "SUCCESS", "40 0"},
        {"SET_VOLUME=40", "SUCCESS", ""},  // written to the relays, but no change
        {"SET_MUTE=1", "SUCCESS", "40 1"},
        {"SET_MUTE=1", "SUCCESS", ""},
        {"VOLUME_UP", "41", "41 0"},
        {"TOGGLE_MUTE", "1", "41 1"},
        {"GET_STATUS", "41 1", ""},
        {"GET_VOLUME", "41", ""},
        {"SET_VOLUME=63", "SUCCESS", "63 0"},
        {"VOLUME_UP", "63", ""},
        {"SET_VOLUME=64", "FAILURE", ""},
        {"WATCH=", "FAILURE", ""},
        {"VOLUME_DOWN", "62", "62 0"},
        {"SET_VOLUME=0", "SUCCESS", "0 0"},
        {"VOLUME_DOWN", "0", ""},
        {"TOGGLE_MUTE", "1", "0 1"},
        {"SET_VOLUME=5", "SUCCESS", "5 0"},
    };
    Lines want;
    for (const auto& s : steps) {
        EXPECT_EQ(ask(s.request), s.reply) << s.request;
        if (s.line[0] != '\0') want.push_back(s.line);
    }
    EXPECT_EQ(watcher.until("5 0"), want);
}

TEST_F(WatchTest, ButtonPresses) {
    tt::Watcher watcher(daemon.socket_path());
    EXPECT_EQ(watcher.next(), "31 0");
    // Up, mute, down (sound on again); play/pause changes nothing.
    for (const uint8_t port : {0xfe, 0xf7, 0xfb, 0xfd}) daemon.board().press(port);
    EXPECT_EQ(watcher.until("31 0"), (Lines{"32 0", "32 1", "31 0"}));
}

// A watcher's own input is read and ignored: no reply, no change.
TEST_F(WatchTest, WhatAWatcherSendsIsIgnored) {
    tt::Watcher watcher(daemon.socket_path());
    EXPECT_EQ(watcher.next(), "31 0");
    ASSERT_TRUE(watcher.client().send("SET_VOLUME=5"));
    ASSERT_TRUE(watcher.client().send("GET_VOLUME"));
    ASSERT_TRUE(watcher.client().send(std::string(3000, 'x')));
    // Until the daemon has read all of it.
    ASSERT_TRUE(tt::wait_until([&] { return unread_by_peer(watcher.client().fd()) == 0; }));
    EXPECT_EQ(ask("GET_STATUS"), "31 0");
    EXPECT_EQ(ask("VOLUME_UP"), "32");
    EXPECT_EQ(watcher.client().receive(), "32 0\n");
}

// With "=" after it, WATCH answers FAILURE and the connection stays a
// plain one.
TEST_F(WatchTest, WatchWithAValueDoesNotStart) {
    tt::ControlClient client(daemon.socket_path());
    EXPECT_EQ(client.request("WATCH="), "FAILURE");
    EXPECT_EQ(ask("VOLUME_UP"), "32");
    EXPECT_EQ(client.request("GET_VOLUME"), "32");
    EXPECT_EQ(client.request("WATCH=0"), "FAILURE");
    EXPECT_EQ(client.request("GET_STATUS"), "32 0");
}

// Changes from the control socket and from the button thread at the same
// time: every watcher sees the same lines in the same order, the last
// state last. Each round's two changes race each other; a toggle always
// changes, a request here too, so each round gives two lines. Both are read
// before the next round: a watcher that keeps up is sent every change (one
// that lets its socket fill may skip some, which would hide lost lines).
TEST_F(WatchTest, TwoWatchersSeeTheSameLines) {
    tt::Watcher first(daemon.socket_path());
    tt::Watcher second(daemon.socket_path());
    EXPECT_EQ(first.next(), "31 0");
    EXPECT_EQ(second.next(), "31 0");
    const char* const requests[] = {"SET_VOLUME=20", "VOLUME_UP", "SET_VOLUME=18", "VOLUME_DOWN"};
    constexpr size_t kEach = 60;
    Lines a;
    Lines b;
    for (size_t i = 0; i < kEach; ++i) {
        daemon.board().press(0xf7);  // mute, on the button thread
        ASSERT_NE(ask(requests[i % 4]), "FAILURE");
        for (int line = 0; line < 2; ++line) {
            const std::optional<std::string> x = first.next();
            const std::optional<std::string> y = second.next();
            ASSERT_TRUE(x && y) << "round " << i << ": a change without its line";
            a.push_back(*x);
            b.push_back(*y);
        }
    }
    EXPECT_EQ(ask("SET_VOLUME=9"), "SUCCESS");
    EXPECT_EQ(first.until("9 0"), Lines{"9 0"});
    EXPECT_EQ(second.until("9 0"), Lines{"9 0"});
    EXPECT_EQ(a, b);
}

// The daemon answers every request while a watcher reads nothing, and the
// one that reads gets every line meanwhile; the slow one then still gets
// the last state, and nothing after it.
TEST_F(WatchTest, WatcherThatDoesNotReadHoldsNobodyUp) {
    tt::Watcher slow(daemon.socket_path());
    tt::Watcher reader(daemon.socket_path());
    ASSERT_EQ(reader.next(), "31 0");
    constexpr int kChanges = 10000;
    Lines seen;
    std::thread reading([&] { seen = reader.until("21 1", 120s); });
    tt::ControlClient client(daemon.socket_path());
    for (int i = 0; i < kChanges; ++i) {
        ASSERT_EQ(client.request(i % 2 == 0 ? "SET_VOLUME=20" : "SET_VOLUME=21"), "SUCCESS")
            << "change " << i;
    }
    ASSERT_EQ(client.request("TOGGLE_MUTE"), "1");
    reading.join();
    // A reader that falls behind under load may skip states, never the last.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "21 1");
    seen.pop_back();
    for (const std::string& line : seen) {
        EXPECT_TRUE(line == "20 0" || line == "21 0") << line;
    }

    // The slow watcher waits for room; the daemon sleeps meanwhile.
    const double cpu_before = daemon.cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(daemon.cpu_seconds() - cpu_before, 0.5);

    const Lines late = slow.until("21 1", 30s);
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.front(), "31 0");
    EXPECT_EQ(late.back(), "21 1");
    EXPECT_LT(late.size(), static_cast<size_t>(kChanges)) << "its socket never filled up";
    EXPECT_EQ(client.request("TOGGLE_MUTE"), "0");
    EXPECT_EQ(slow.next(), "21 0");
    EXPECT_EQ(reader.next(), "21 0");
    EXPECT_TRUE(daemon.running());
}

// Watchers take client slots; one that goes, with lines unread or not,
// gives its slot back, and the daemon reports nothing.
TEST_F(WatchTest, WatchersHoldSlotsAndGiveThemBack) {
    std::vector<std::unique_ptr<tt::Watcher>> watchers;
    for (int i = 0; i < kMaxClients; ++i) {
        watchers.push_back(std::make_unique<tt::Watcher>(daemon.socket_path()));
        ASSERT_EQ(watchers.back()->next(), "31 0") << "watcher " << i;
    }
    {
        tt::ControlClient refused(daemon.socket_path());
        EXPECT_EQ(refused.receive(), "") << "no slot for one more client";
    }
    // A fresh connection for each try: one without a slot is closed.
    auto served = [&](const std::string& command, const std::string& reply) {
        return tt::wait_until([&] { return ask(command) == reply; });
    };
    watchers[3]->client().close();  // all read
    ASSERT_TRUE(served("VOLUME_UP", "32"));
    watchers[7]->client().close();  // "32 0" unread
    ASSERT_TRUE(served("VOLUME_UP", "33"));
    for (size_t i = 0; i < watchers.size(); ++i) {
        if (i == 3 || i == 7) continue;
        EXPECT_EQ(watchers[i]->until("33 0"), (Lines{"32 0", "33 0"})) << "watcher " << i;
    }

    watchers.resize(10);  // eight left
    std::vector<std::unique_ptr<tt::ControlClient>> clients;
    for (int i = 0; i < kMaxClients - 8; ++i) {
        ASSERT_TRUE(tt::wait_until([&] {
            auto c = std::make_unique<tt::ControlClient>(daemon.socket_path());
            if (c->request("GET_VOLUME") != "33") return false;
            clients.push_back(std::move(c));
            return true;
        })) << "client "
            << i;
    }
    EXPECT_EQ(daemon.err().find("ERROR"), std::string::npos) << daemon.err();
}

// The daemon's shut-down ends every watch stream.
TEST_F(WatchTest, StreamEndsWithTheDaemon) {
    tt::Watcher watcher(daemon.socket_path());
    EXPECT_EQ(watcher.next(), "31 0");
    daemon.signal(SIGTERM);
    EXPECT_EQ(watcher.next(), std::nullopt);
    EXPECT_TRUE(watcher.ended());
    EXPECT_EQ(daemon.wait_exit().exit_status, 0);
}

// Remote keys through a real lircd, injected with irsend.
TEST(WatchRemote, RemoteKeys) {
    tt::LircSession s;
    s.write_lircrc(tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc"));
    ASSERT_TRUE(s.start()) << s.daemon.err();
    tt::Watcher watcher(s.daemon.socket_path());
    EXPECT_EQ(watcher.next(), "31 0");
    for (const char* key : {"KEY_VOLUMEUP", "KEY_MUTE", "KEY_VOLUMEDOWN", "KEY_VOLUMEDOWN"}) {
        ASSERT_TRUE(s.lircd.simulate(tt::sample_code(key), key, "demo")) << key;
    }
    EXPECT_EQ(watcher.until("30 0"), (Lines{"32 0", "32 1", "31 0", "30 0"}));
}

}  // namespace
