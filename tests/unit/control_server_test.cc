// The control server through its interface: who listens at a socket path,
// requests served, slots given back, and the socket file it may remove.
#include <gtest/gtest.h>
#include <sys/select.h>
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
#include "core/attenuator.h"
#include "harness.h"

namespace {

class ControlServerTest : public testing::Test {
  protected:
    // One cycle of the event loop: waits until a descriptor of the server
    // is ready, then accepts and serves as the loop does.
    void cycle() { ASSERT_GT(wait(10), 0); }
    // One cycle that waits at most `seconds`: the count of ready
    // descriptors, after serving them.
    int wait(int seconds) {
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        server.watch(readable, highest);
        server.watch_writable(writable, highest);
        timeval limit{seconds, 0};
        const int ready = select(highest + 1, &readable, &writable, nullptr, &limit);
        if (ready <= 0) return ready;
        if (server.connection_waiting(readable)) server.accept_client();
        server.serve_clients(readable);
        server.serve_watchers(writable);
        return ready;
    }

    tt::ScopedTempDir dir;
    const std::string path = dir.file("tess");
    const std::string board_dir = dir.file("board");
    SimBoard board{board_dir.c_str()};
    Attenuator attenuator{board};
    ControlServer server{attenuator};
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
    std::vector<std::unique_ptr<tt::ControlClient>> clients;
    for (int i = 0; i < kMaxClients; ++i) {
        clients.push_back(std::make_unique<tt::ControlClient>(path));
        cycle();
    }
    for (auto& c : clients) ASSERT_TRUE(c->send("GET_MUTE"));
    for (auto& c : clients) {
        while (!c->receive(std::chrono::milliseconds(0))) cycle();
    }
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

    std::thread([&] { attenuator.step_up(); }).join();
    EXPECT_EQ(watcher.receive(), "32 0\n");
    EXPECT_EQ(wait(0), 0);

    // Until its socket is full, and the loop waits for room in it.
    int changes = 0;
    for (int highest = -1; highest < 0 && changes < 100000; ++changes) {
        attenuator.set_step(changes % 2 == 0 ? 40 : 42);
        fd_set writable;
        FD_ZERO(&writable);
        server.watch_writable(writable, highest);
    }
    ASSERT_LT(changes, 100000) << "the watcher's socket never filled up";
    attenuator.set_step(41);
    attenuator.set_mute(1);
    EXPECT_EQ(wait(0), 0) << "a full socket is not ready";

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

// The file goes with the server that bound it, never one put there since.
TEST_F(ControlServerTest, RemovesOnlyItsOwnSocketFile) {
    ASSERT_TRUE(server.listen(path.c_str()));
    server.remove_file();
    EXPECT_FALSE(tt::file_exists(path));

    ASSERT_TRUE(server.listen(path.c_str()));
    ControlServer other(attenuator);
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
        ControlServer scoped(attenuator);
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
    ControlServer server(attenuator);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.listen(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(server.listening());
    EXPECT_NE(err.find("binding socket"), std::string::npos) << err;
    EXPECT_FALSE(tt::file_exists(path.substr(0, path.size() - 1)));
}

}  // namespace
