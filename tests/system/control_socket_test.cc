// The control socket under load and misbehaving clients: the slot table,
// requests longer than one read, clients that do not read, stale files.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unix_address.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

class ControlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_.start();
        ASSERT_TRUE(daemon_.wait_ready());
    }

    // Until the daemon has a slot for it again: a freed slot is only seen
    // once the daemon has read the end of stream.
    bool served_again() const {
        return tt::wait_until(
            [&] { return tt::request(daemon_.socket_path(), "GET_VOLUME") == "31"; });
    }

    tt::ScopedTempDir dir_;
    tt::Daemon daemon_{dir_};
};

std::vector<std::unique_ptr<tt::ControlClient>> connect_served(const std::string& path, int n) {
    std::vector<std::unique_ptr<tt::ControlClient>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<tt::ControlClient>(path));
        EXPECT_TRUE(clients.back()->connected()) << "client " << i;
    }
    return clients;
}

TEST_F(ControlSocket, ThirtyClientsAreServedAndAThirtyFirstSeesEndOfStream) {
    auto clients = connect_served(daemon_.socket_path(), 30);
    // All send before any reads: every one holds its slot at the same time.
    for (auto& c : clients) ASSERT_TRUE(c->send("GET_VOLUME"));
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->receive(), "31") << "client " << i;
    }

    tt::ControlClient extra(daemon_.socket_path());
    ASSERT_TRUE(extra.connected());
    // Closed at once instead of left waiting for ever.
    EXPECT_EQ(extra.receive(), "");

    // Every one of the thirty is still served.
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->request("GET_MUTE"), "0") << "client " << i;
    }
    // A slot given back is taken by the next client.
    clients.front()->close();
    EXPECT_TRUE(served_again());
}

TEST_F(ControlSocket, RequestLongerThanOneReadGetsTwoReplies) {
    // 1024 bytes read first, the other 476 as a request of their own.
    std::string first = "SET_VOLUME=12";
    first.resize(1024, ' ');
    std::string second = "GET_VOLUME=";
    second.resize(476, ' ');
    tt::ControlClient client(daemon_.socket_path());
    ASSERT_TRUE(client.send(first + second));

    std::string replies;
    while (replies.size() < 9) {
        const std::optional<std::string> r = client.receive();
        if (!r || r->empty()) break;
        replies += *r;
    }
    EXPECT_EQ(replies, "SUCCESS12");
    // The next request's reply comes next: there was no third reply.
    ASSERT_TRUE(client.send("GET_MUTE"));
    EXPECT_EQ(client.receive(), "0");
}

TEST_F(ControlSocket, ClientThatNeverReadsIsDroppedWhileOthersAreServed) {
    tt::ControlClient other(daemon_.socket_path());
    tt::ControlClient flooder(daemon_.socket_path());
    ASSERT_TRUE(flooder.connected());

    const std::string request = "GET_VOLUME";
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; !dropped && std::chrono::steady_clock::now() < deadline; ++i) {
        const ssize_t n =
            ::send(flooder.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            dropped = true;  // the daemon closed its end
        } else if (n < 0) {
            pollfd p{flooder.fd(), POLLOUT, 0};
            poll(&p, 1, 10);
        }
        if (i % 200 == 0) {
            ASSERT_EQ(other.request("GET_MUTE"), "0") << "after " << i << " requests";
        }
        if (daemon_.err().find("ERROR: writing to socket") != std::string::npos) dropped = true;
    }
    ASSERT_TRUE(dropped) << "the daemon kept a client that does not read";
    EXPECT_TRUE(daemon_.wait_for_err("ERROR: writing to socket: "));
    EXPECT_EQ(other.request("GET_VOLUME"), "31");
    EXPECT_TRUE(daemon_.running());

    // Its slot is free again, and its end of the connection ends: after the
    // replies that fitted comes end of stream.
    std::string rest;
    for (std::optional<std::string> r; (r = flooder.receive()) && !r->empty();) rest += *r;
    EXPECT_FALSE(rest.empty());
    auto more = connect_served(daemon_.socket_path(), 29);
    for (auto& c : more) EXPECT_EQ(c->request("GET_MUTE"), "0");
}

TEST_F(ControlSocket, ClientGoneBeforeItsReplyLeavesTheDaemonRunning) {
    // The reply can only fail when the daemon reads after the close; try a
    // few times, since the daemon may be quicker than the close.
    for (int attempt = 0; attempt < 50; ++attempt) {
        tt::ControlClient client(daemon_.socket_path());
        ASSERT_TRUE(client.send("GET_VOLUME"));
        client.close();
        if (daemon_.wait_for_err("ERROR: writing to socket", 100ms)) break;
    }
    EXPECT_TRUE(daemon_.wait_for_err("ERROR: writing to socket: "));
    EXPECT_EQ(tt::request(daemon_.socket_path(), "GET_VOLUME"), "31");
    EXPECT_TRUE(daemon_.running());
}

TEST_F(ControlSocket, ResetConnectionsGiveTheirSlotsBack) {
    // Closing with a reply unread resets the connection: the daemon's next
    // read fails before it sees end of stream. More such clients than
    // slots: each must give its slot back.
    for (int i = 0; i < 40; ++i) {
        tt::ControlClient client(daemon_.socket_path());
        ASSERT_TRUE(client.send("GET_VOLUME"));
        pollfd p{client.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no reply for client " << i;
        client.close();
    }
    EXPECT_TRUE(served_again());
    auto clients = connect_served(daemon_.socket_path(), 29);
    for (auto& c : clients) EXPECT_EQ(c->request("GET_MUTE"), "0");
    EXPECT_TRUE(daemon_.running());
}

// A Unix socket left bound at path by a process that is gone.
void leave_stale_socket(const std::string& path) {
    UnixAddress address;
    ASSERT_TRUE(address.assign(path));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, address.get(), address.size()), 0);
    close(fd);
}

// Clients that never pause, sending requests and reading the replies, or
// watching and sending all the same, keep a descriptor ready in every
// wait: a stop signal still ends the daemon, in order.
TEST_F(ControlSocket, StopSignalEndsItWhateverTheClientsSend) {
    std::atomic<bool> done{false};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 28; ++i) {
        const bool watcher = i % 2 == 1;
        threads.emplace_back([&, watcher] {
            tt::ControlClient c(daemon_.socket_path());
            if (watcher && !c.send("WATCH")) return;
            const std::string request = watcher ? std::string(256, 'x') : "GET_VOLUME";
            char sink[4096];
            bool counted = false;
            while (!done) {
                const ssize_t n =
                    ::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0 && !counted) {
                    counted = true;
                    ++busy;
                }
                const ssize_t r = recv(c.fd(), sink, sizeof sink, MSG_DONTWAIT);
                if (r == 0) break;
            }
        });
    }
    ASSERT_TRUE(tt::wait_until([&] { return busy == 28; }));
    daemon_.signal(SIGTERM);
    const tt::ProcessResult r = daemon_.wait_exit();
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(r.timed_out) << "the clients held the stop off";
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_FALSE(tt::file_exists(daemon_.socket_path()));
}

TEST(ControlSocketStart, FileLeftAtTheSocketPathIsReplaced) {
    for (const bool socket_file : {true, false}) {
        SCOPED_TRACE(socket_file ? "stale socket" : "plain file");
        tt::ScopedTempDir dir;
        tt::Daemon daemon(dir);
        if (socket_file) {
            leave_stale_socket(daemon.socket_path());
        } else {
            tt::write_file(daemon.socket_path(), "left over");
        }
        ASSERT_TRUE(tt::file_exists(daemon.socket_path()));
        daemon.start();
        ASSERT_TRUE(daemon.wait_ready());
        EXPECT_EQ(tt::request(daemon.socket_path(), "GET_VOLUME"), "31");
        EXPECT_EQ(daemon.err().find("binding socket"), std::string::npos) << daemon.err();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit().exit_status, 0);
        EXPECT_FALSE(tt::file_exists(daemon.socket_path()));
    }
}

}  // namespace
