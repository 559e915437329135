// The control server through its interface: who listens at a socket path,
// requests served, slots given back, and the socket file it may remove.
#include <gtest/gtest.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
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
    void cycle() {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        server.watch(readable, highest);
        timeval limit{10, 0};
        ASSERT_GT(select(highest + 1, &readable, nullptr, nullptr, &limit), 0);
        if (server.connection_waiting(readable)) server.accept_client();
        server.serve_clients(readable);
    }

    tt::ScopedTempDir dir;
    const std::string path = dir.file("tess");
    const std::string board_dir = dir.file("board");
    SimBoard board{board_dir.c_str()};
    Attenuator attenuator{board};
    ControlServer server{attenuator};
};

TEST_F(ControlServerTest, WhoListensAtThePath) {
    int error = 0;
    EXPECT_EQ(control_socket_user(path.c_str(), error), SocketUser::nobody) << "no file";
    ASSERT_TRUE(server.listen(path.c_str()));
    EXPECT_EQ(control_socket_user(path.c_str(), error), SocketUser::daemon);
    server.close();
    EXPECT_EQ(control_socket_user(path.c_str(), error), SocketUser::nobody) << "a file left there";
    EXPECT_TRUE(tt::file_exists(path));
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
    int error = 0;
    EXPECT_EQ(control_socket_user(path.c_str(), error), SocketUser::daemon);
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
