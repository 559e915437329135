// The request side of the control protocol: one request, one reply (no line
// end), on a connection kept open between requests and made again when it
// breaks.
//
// Two ways to use it. A simple caller makes the whole exchange with
// request(), bounded by a deadline. An event loop that must never block
// calls start(), polls fd() for POLLIN and calls finish() when it is
// readable (or cancel() when it gives up). Errors are negative errno values;
// -EPERM means someone other than the daemon serves the socket
// (connect_failure() says who).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/clock.h"
#include "common/control_socket.h"
#include "common/unique_fd.h"

class RequestConnection {
  public:
    // The daemon reads one request of at most this many bytes at a time.
    static constexpr size_t kMaxRequest = 1024;

    // socket must outlive the connection.
    explicit RequestConnection(const ControlSocket& socket) : socket_(socket) {}

    // Sends command and waits until the deadline for its reply, which goes
    // into reply with a zero byte after it. Returns the reply's length (at
    // least 1), or -errno: -ETIMEDOUT when the deadline came first (the
    // backlog full or no reply), -ECONNRESET when the daemon closed the
    // connection without a reply. A reply that fills reply (size - 1 bytes)
    // may go on: its rest is dropped with the connection.
    ssize_t request(const char* command, char* reply, size_t size, const Deadline& deadline);

    // Connects if need be and sends command without waiting: 0 once it is
    // sent (poll fd() for POLLIN, then finish), -EAGAIN when the daemon's
    // backlog is full (nothing sent; try again later), or -errno.
    int start(const char* command);
    // After fd() became readable: as request() returns, or -EAGAIN when the
    // reply has not come yet. A connection kept from an earlier request that
    // turns out to be closed is made again once and the command sent again:
    // -EAGAIN then too, and when the backlog is full that time, waiting()
    // is false: start again later.
    ssize_t finish(char* reply, size_t size);
    // Gives up the request under way. The connection is closed: a reply
    // that came late would be taken for the next request's.
    void cancel() { close(); }

    // The connection's descriptor, -1 while there is none.
    int fd() const { return fd_.get(); }
    bool waiting() const { return waiting_; }
    // What the last connect that failed found (the user behind -EPERM).
    const ConnectFailure& connect_failure() const { return connect_failure_; }
    const ControlSocket& socket() const { return socket_; }
    void close();

  private:
    int send_command();

    const ControlSocket& socket_;
    unique_fd fd_;
    bool waiting_ = false;
    bool reused_ = false;  // the connection served an earlier request
    ConnectFailure connect_failure_;
    char command_[kMaxRequest + 1] = {};
    size_t command_len_ = 0;
};
