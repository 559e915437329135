// The control server through its interface: who listens at a socket path,
// requests served, slots given back, and the socket file it may remove.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/sim_board.h"
#include "common/unix_address.h"
#include "control/control_server.h"
#include "control/watchers.h"
#include "core/attenuator.h"
#include "harness.h"
#include "loop/event_loop.h"

namespace {

class ControlServerTest : public testing::Test {
  protected:
    // One wait of the daemon's own loop, everything ready served.
    void cycle() { ASSERT_GT(wait(10), 0); }
    // One wait of at most `seconds`: the count of ready descriptors.
    int wait(int seconds) {
        const timespec limit{seconds, 0};
        return loop.run_once(&limit);
    }

    // n clients more, connected together, each answered.
    void served_at_once(int n) {
        std::vector<std::unique_ptr<tt::ControlClient>> clients;
        for (int i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<tt::ControlClient>(path));
            cycle();
        }
        for (auto& c : clients) ASSERT_TRUE(c->send("GET_MUTE"));
        for (auto& c : clients) {
            while (!c->receive(std::chrono::milliseconds(0))) cycle();
        }
    }

    tt::ScopedTempDir dir;
    const std::string path = dir.file("tess");
    const std::string board_dir = dir.file("board");
    SimBoard board{board_dir.c_str()};
    Attenuator attenuator{board};
    EventLoop loop;
    ControlServer server{loop, attenuator};
};

TEST_F(ControlServerTest, WhoListensAtThePath) {
    EXPECT_EQ(control_socket_user(path.c_str()).user, SocketUser::nobody) << "no file";
    ASSERT_TRUE(server.listen(path.c_str()));
    const SocketProbe own = control_socket_user(path.c_str());
    EXPECT_EQ(own.user, SocketUser::daemon);
    EXPECT_EQ(own.uid, geteuid());
    server.close();
    EXPECT_EQ(control_socket_user(path.c_str()).user, SocketUser::nobody) << "a file left there";
    EXPECT_TRUE(tt::file_exists(path));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    const SocketProbe directory = control_socket_user(path.c_str());
    EXPECT_EQ(directory.user, SocketUser::unusable);
    EXPECT_EQ(directory.error, EISDIR);
}

TEST_F(ControlServerTest, RequestsAreServedAndClosedClientsDropped) {
    ASSERT_TRUE(server.listen(path.c_str()));
    tt::ControlClient client(path);
    ASSERT_TRUE(client.connected());
    cycle();  // accepts
    ASSERT_TRUE(client.send("SET_VOLUME=12"));
    cycle();
    EXPECT_EQ(client.receive(), "SUCCESS");
    ASSERT_TRUE(client.send("GET_VOLUME"));
    cycle();
    EXPECT_EQ(client.receive(), "12");
    client.close();
    cycle();  // end of stream: the slot is given back

    // All thirty slots are free again.
    served_at_once(kMaxClients);
}

// A watcher is sent each change from whichever thread makes it, at once; a
// watcher that does not read waits for room without keeping the loop
// awake, then gets the latest state.
TEST_F(ControlServerTest, WatchersGetChangesFromAnyThreadWithoutWakingTheLoop) {
    const tt::SimBoard sim(dir.file("board"));  // makes the directory
    ASSERT_TRUE(board.set_up());
    ASSERT_TRUE(server.listen(path.c_str()));
    tt::ControlClient watcher(path);
    cycle();  // accepts
    ASSERT_TRUE(watcher.send("WATCH"));
    cycle();
    EXPECT_EQ(watcher.receive(), "31 0\n");
    EXPECT_EQ(wait(0), 0) << "nothing to do";

    // Another thread's change wakes the loop, which sends it.
    std::thread([&] { attenuator.step_up(); }).join();
    cycle();
    EXPECT_EQ(watcher.receive(), "32 0\n");
    EXPECT_EQ(wait(0), 0);

    // Far more changes than its socket holds, each sent as the loop's own.
    for (int i = 0; i < 5000; ++i) {
        attenuator.set_step(i % 2 == 0 ? 40 : 42);
        wait(0);
    }
    EXPECT_EQ(wait(0), 0) << "a full socket is not ready";
    std::thread([&] {
        attenuator.set_step(41);
        attenuator.set_mute(1);
    }).join();
    wait(0);  // the other thread's wake-up, with no room to send it in

    std::string lines;
    while (lines.size() < 5 || lines.compare(lines.size() - 5, 5, "41 1\n") != 0) {
        const std::optional<std::string> more = watcher.receive(std::chrono::milliseconds(0));
        if (more) {
            lines += *more;
        } else {
            ASSERT_GT(wait(10), 0) << "the loop never saw room for the rest";
        }
    }
    EXPECT_EQ(lines.find("41 0\n"), std::string::npos) << "a state in between is skipped";
    EXPECT_EQ(wait(0), 0);
    EXPECT_EQ(watcher.receive(std::chrono::milliseconds(0)), std::nullopt);
}

// The loop in a thread of its own, as in the daemon: a watcher whose socket
// was full when a button changed the state gets that state as soon as it
// reads again, with nothing else waking the loop.
TEST_F(ControlServerTest, WatcherBehindGetsTheLatestStateOnceItReads) {
    const tt::SimBoard sim(dir.file("board"));
    ASSERT_TRUE(board.set_up());
    ASSERT_TRUE(server.listen(path.c_str()));
    tt::ControlClient watcher(path);
    ASSERT_TRUE(watcher.send("WATCH"));
    std::thread loop_thread([&] { loop.run(); });

    ASSERT_EQ(watcher.receive(), "31 0\n");
    // The "buttons": changes on a thread that is not the loop's, fast
    // enough to fill the unread socket.
    for (int i = 0; i < 5000; ++i) attenuator.set_step(i % 2 == 0 ? 40 : 42);
    attenuator.set_step(33);

    std::string lines;
    while (lines.size() < 5 || lines.compare(lines.size() - 5, 5, "33 0\n") != 0) {
        const std::optional<std::string> more = watcher.receive(std::chrono::seconds(10));
        if (!more || more->empty()) break;
        lines += *more;
    }
    loop.stop();
    attenuator.set_mute(1);  // a wake-up, so the loop sees the stop
    loop_thread.join();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.substr(lines.size() - 5), "33 0\n") << "the watcher was left behind";
}

// A watcher that starts between two changes not yet sent (made on another
// thread) gets the state it started at, then only the later change, each
// line whole.
TEST(WatchersTest, StartedBetweenChangesGetsOnlyTheLaterOnes) {
    tt::ScopedTempDir dir;
    const std::string board_dir = dir.file("board");
    const tt::SimBoard sim(board_dir);
    SimBoard board(board_dir.c_str());
    ASSERT_TRUE(board.set_up());
    Attenuator attenuator(board);
    EventLoop loop;
    Watchers watchers(loop, attenuator);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd ours(pair[0]);

    // Not the loop's thread, not serving a wait: as the buttons' changes.
    attenuator.set_step(40);
    ASSERT_TRUE(watchers.take(unique_fd(pair[1])));
    attenuator.set_step(41);
    attenuator.set_mute(1);
    const timespec none{0, 0};
    while (loop.run_once(&none) > 0) {
    }

    char text[256];
    const ssize_t n = read(ours.get(), text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "40 0\n41 0\n41 1\n");
}

// What a watcher does with its own end: half-closing keeps the stream;
// sending more than a stray line end drops it; closing drops it.
TEST_F(ControlServerTest, WatcherInputHalfCloseAndFlood) {
    ASSERT_TRUE(server.listen(path.c_str()));
    tt::ControlClient half(path);
    tt::ControlClient flood(path);
    tt::ControlClient gone(path);
    cycle();
    for (auto* c : {&half, &flood, &gone}) ASSERT_TRUE(c->send("WATCH"));
    while (wait(0) > 0) {
    }
    for (auto* c : {&half, &flood, &gone}) EXPECT_EQ(c->receive(), "31 0\n");

    ASSERT_EQ(shutdown(half.fd(), SHUT_WR), 0);
    gone.close();
    const std::string chunk(size_t{16} * 1024, 'x');
    for (size_t sent = 0; sent <= kWatcherInputLimit; sent += chunk.size()) {
        ASSERT_TRUE(flood.send(chunk));
        while (wait(0) > 0) {
        }
    }

    attenuator.set_step(20);
    wait(0);
    EXPECT_EQ(half.receive(), "20 0\n") << "a half-closed watcher keeps its stream";
    EXPECT_EQ(flood.receive(), "") << "a flooding watcher is dropped";

    // Both dropped watchers gave their places back: 29 more fit beside the
    // half-closed one.
    served_at_once(kMaxClients - 1);
}

// A flood of clients that close before their reply makes one report, not
// one per client.
TEST_F(ControlServerTest, RepeatedWriteFailureIsReportedOncePerSecond) {
    ASSERT_TRUE(server.listen(path.c_str()));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        tt::ControlClient c(path);
        cycle();
        ASSERT_TRUE(c.send("GET_VOLUME"));
        c.close();
        cycle();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_GE(lines, 1u) << "a client that has gone is still reported";
    EXPECT_LE(lines, 2u) << err;
    EXPECT_EQ(err.rfind("ERROR: writing to socket: ", 0), 0u) << err;
}

// The file goes with the server that bound it, never one put there since.
TEST_F(ControlServerTest, RemovesOnlyItsOwnSocketFile) {
    ASSERT_TRUE(server.listen(path.c_str()));
    server.remove_file();
    EXPECT_FALSE(tt::file_exists(path));

    ASSERT_TRUE(server.listen(path.c_str()));
    ControlServer other(loop, attenuator);
    ASSERT_TRUE(other.listen(path.c_str()));  // replaces the file
    server.close();
    server.remove_file();
    EXPECT_TRUE(tt::file_exists(path));
    EXPECT_EQ(control_socket_user(path.c_str()).user, SocketUser::daemon);
    other.close();
    other.remove_file();
    EXPECT_FALSE(tt::file_exists(path));
}

TEST_F(ControlServerTest, DestructionRemovesTheFile) {
    {
        EventLoop scoped_loop;
        ControlServer scoped(scoped_loop, attenuator);
        ASSERT_TRUE(scoped.listen(path.c_str()));
        EXPECT_TRUE(tt::file_exists(path));
    }
    EXPECT_FALSE(tt::file_exists(path));
}

// A socket path one byte too long must not be bound under its first 107.
TEST(ControlServerPathTest, PathTooLongIsNotCut) {
    tt::ScopedTempDir dir;
    std::string path = dir.path() + "/";
    path += std::string(UnixAddress::kMaxPath + 1 - path.size(), 's');
    const std::string board_dir = dir.file("board");
    SimBoard board(board_dir.c_str());
    Attenuator attenuator(board);
    EventLoop loop;
    ControlServer server(loop, attenuator);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.listen(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(server.listening());
    EXPECT_NE(err.find("binding socket"), std::string::npos) << err;
    EXPECT_FALSE(tt::file_exists(path.substr(0, path.size() - 1)));
}

}  // namespace
