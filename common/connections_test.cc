// The request connection and the WATCH stream against a scripted server:
// replies, a daemon that went away between requests, replies too long or
// too late, and both ways of use (bounded calls and start/finish).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/control_socket.h"
#include "common/request_connection.h"
#include "common/unique_fd.h"
#include "common/watch_stream.h"
#include "harness.h"
#include "scripted_server.h"

namespace {

using namespace std::chrono_literals;

using tt::read_request;
using tt::ScriptedServer;

void send_text(int fd, const std::string& text) {
    ASSERT_TRUE(tt::send_text(fd, text));
}

class ConnectionTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(socket_.assign(dir.file("tess").c_str())); }
    std::string path() const { return dir.file("tess"); }

    tt::ScopedTempDir dir;
    ControlSocket socket_;
};

std::string ask(RequestConnection& c, const char* command, size_t size = 32, long long ms = 5000) {
    char reply[128];
    const ssize_t n = c.request(command, reply, size, Deadline::after_ms(ms));
    return n < 0 ? "error " + std::to_string(n) : std::string(reply, static_cast<size_t>(n));
}

TEST_F(ConnectionTest, RequestsShareOneConnection) {
    ScriptedServer server(path(), [](int fd, int) {
        for (std::string r; !(r = read_request(fd)).empty();) send_text(fd, "re " + r);
    });
    ASSERT_TRUE(server.listening());
    RequestConnection c(socket_);
    EXPECT_EQ(ask(c, "GET_VOLUME"), "re GET_VOLUME");
    EXPECT_EQ(ask(c, "GET_MUTE"), "re GET_MUTE");
    EXPECT_EQ(server.accepted(), 1);
}

// What a connection kept from an earlier request meets, and what the
// second request then gets.
TEST_F(ConnectionTest, AfterTheFirstReply) {
    const struct {
        const char* name;
        std::function<void(int fd, ScriptedServer&)> after;  // on the first connection
        size_t reply_room;
        std::string first, second;
        int connections;
    } cases[] = {
        // A restart: the kept connection is dead, the request is sent once more.
        {"closed", [](int, ScriptedServer&) {}, 32, "31", "31", 2},
        // A restart between the request and its reply: sent again once.
        {"closed unanswered", [](int fd, ScriptedServer&) { tt::read_request(fd); }, 32, "31", "31",
         2},
        // The rest of a reply that filled the room is not the next reply.
        {"reply too long", [](int, ScriptedServer& s) { s.wait_stop(200); }, 4, "31 ", "31 ", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tt::ScopedTempDir own;
        ControlSocket socket;
        ASSERT_TRUE(socket.assign(own.file("tess").c_str()));
        ScriptedServer* self = nullptr;
        ScriptedServer server(own.file("tess"), [&](int fd, int index) {
            if (read_request(fd).empty()) return;
            send_text(fd, c.reply_room == 4 ? "31 0 and more" : "31");
            if (index == 0) c.after(fd, *self);
        });
        self = &server;
        RequestConnection conn(socket);
        EXPECT_EQ(ask(conn, "GET_VOLUME", c.reply_room), c.first);
        EXPECT_EQ(ask(conn, "GET_VOLUME", c.reply_room), c.second);
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

TEST_F(ConnectionTest, AFreshConnectionClosedUnansweredIsAnError) {
    ScriptedServer server(path(), [](int fd, int) { read_request(fd); });
    RequestConnection c(socket_);
    EXPECT_EQ(ask(c, "GET_VOLUME"), "error " + std::to_string(-ECONNRESET));
    EXPECT_EQ(server.accepted(), 1);  // not sent again
}

// A reply that comes after the deadline is never taken for the next one's.
TEST_F(ConnectionTest, ALateReplyIsNobodysReply) {
    std::atomic<bool> gave_up{false};
    ScriptedServer server(path(), [&](int fd, int index) {
        if (read_request(fd).empty()) return;
        if (index == 0) {
            tt::wait_until([&] { return gave_up.load(); });
            send(fd, "late", 4, MSG_NOSIGNAL);
            return;
        }
        send_text(fd, "31");
    });
    RequestConnection c(socket_);
    EXPECT_EQ(ask(c, "GET_VOLUME", 32, 50), "error " + std::to_string(-ETIMEDOUT));
    gave_up = true;
    EXPECT_EQ(ask(c, "GET_VOLUME"), "31");
}

TEST_F(ConnectionTest, StartAndFinishNeverWait) {
    std::atomic<bool> answer{false};
    ScriptedServer server(path(), [&](int fd, int) {
        if (read_request(fd) != "GET_STATUS") return;
        tt::wait_until([&] { return answer.load(); });
        send_text(fd, "31 0");
    });
    RequestConnection c(socket_);
    ASSERT_EQ(c.start("GET_STATUS"), 0);
    EXPECT_TRUE(c.waiting());
    char reply[32];
    EXPECT_EQ(c.finish(reply, sizeof reply), -EAGAIN);
    answer = true;
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(c.finish(reply, sizeof reply), 4);
    EXPECT_STREQ(reply, "31 0");
    EXPECT_FALSE(c.waiting());
}

TEST_F(ConnectionTest, NoDaemon) {
    RequestConnection c(socket_);
    EXPECT_EQ(ask(c, "GET_VOLUME"), "error " + std::to_string(-ENOENT));
    EXPECT_EQ(c.start(""), -EINVAL);
}

TEST_F(ConnectionTest, WatchGivesEachStateInOrder) {
    std::atomic<bool> more{false};
    ScriptedServer server(path(), [&](int fd, int) {
        if (read_request(fd) != "WATCH") return;
        // The first line in pieces.
        send_text(fd, "3");
        send_text(fd, "1 0\n");
        tt::wait_until([&] { return more.load(); });
        send_text(fd, "40 1\n41");
        send_text(fd, " 1\n");
    });
    WatchStream watch(socket_);
    State first;
    ASSERT_EQ(watch.open(first, Deadline::after_ms(5000)), 0);
    EXPECT_EQ(first, (State{31, false}));
    more = true;
    std::vector<State> states;
    ASSERT_TRUE(tt::wait_until([&] {
        pollfd p{watch.fd(), POLLIN, 0};
        poll(&p, 1, 100);
        watch.drain([&](const State& s) { states.push_back(s); });
        return states.size() >= 2;
    }));
    EXPECT_EQ(states, (std::vector<State>{{40, true}, {41, true}}));
    // The server's script ends: the stream is closed.
    ASSERT_TRUE(tt::wait_until(
        [&] { return watch.drain([](const State&) {}) == WatchStream::Drained::closed; }));
}

TEST_F(ConnectionTest, WatchThatIsNoStream) {
    const struct {
        const char* name;
        std::string reply;  // then the server closes
        int rc;
    } cases[] = {
        {"refused", "FAILURE", -EPROTO},
        {"no state", "4a 0\n", -EPROTO},
        {"closed at once", "", -EPROTO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tt::ScopedTempDir own;
        ControlSocket socket;
        ASSERT_TRUE(socket.assign(own.file("tess").c_str()));
        ScriptedServer server(own.file("tess"), [&](int fd, int) {
            read_request(fd);
            if (!c.reply.empty()) send_text(fd, c.reply);
        });
        WatchStream watch(socket);
        State first{7, false};
        EXPECT_EQ(watch.open(first, Deadline::after_ms(5000)), c.rc);
        EXPECT_EQ(first, (State{7, false}));
        EXPECT_FALSE(watch.is_open());
    }
}

// The lines as they came, for a client that shows what it cannot parse.
TEST_F(ConnectionTest, WatchLinesAsTheyCame) {
    ScriptedServer server(path(), [](int fd, int) {
        read_request(fd);
        send_text(fd, "31 0\n\033]0;title\a\n");
    });
    WatchStream watch(socket_);
    ASSERT_EQ(watch.start(), 0);
    std::vector<std::string> lines;
    ASSERT_TRUE(tt::wait_until([&] {
        pollfd p{watch.fd(), POLLIN, 0};
        poll(&p, 1, 100);
        watch.drain_lines([&](const char* line, size_t length, bool) {
            lines.emplace_back(line, length);
            return true;
        });
        return lines.size() >= 2;
    }));
    EXPECT_EQ(lines, (std::vector<std::string>{"31 0", "\033]0;title\a"}));
}

}  // namespace
