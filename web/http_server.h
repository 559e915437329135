// The HTTP side of the web remote, on libmicrohttpd: the page, the JSON
// API and the event streams. It runs in its owner's event loop (the
// library's epoll descriptor, polled beside the daemon's WATCH stream), so
// that a new state goes out to the streams without a hop to another
// thread. Event streams with nothing to send are suspended: any number of
// idle ones costs no wake-up.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "web/api.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace web {

// Carries out a change on the daemon; the state after it, or nullopt
// (with reason set) when the daemon is away or refused it.
class Controls {
  public:
    enum class Failure { not_connected, refused };
    virtual std::optional<Shown> change(Action action, int value, Failure& reason) = 0;

  protected:
    ~Controls() = default;
};

struct ServerSettings {
    sockaddr_storage address{};
    bool loopback_only = true;
    std::string token;  // empty: changes need none
    std::optional<double> db_per_step;
    unsigned max_connections = 128;
    unsigned idle_timeout_seconds = 30;
};

class HttpServer {
  public:
    HttpServer(ServerSettings settings, Controls& controls);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds; false (a message printed) when it cannot.
    bool start();
    // The port bound (for port 0 in the settings).
    unsigned port() const;
    // For the owner's poll: readable when there is work for run().
    int fd() const;
    // For the owner's poll too: readable when a client has closed a
    // suspended event stream; then run() as well.
    int hangup_fd() const { return hangups_.get(); }
    // Milliseconds until run() is due without the descriptor (a
    // connection's idle time-out), -1 for none.
    int timeout_ms() const;
    // Serves what is ready, never waiting.
    void run();
    // A new state, or not connected: every event stream sends it at once.
    void publish(const Shown& shown);
    // Ends the streams and closes every connection.
    void stop();

    struct Stream;
    struct Exchange;
    // libmicrohttpd's callbacks, in the source file.
    struct Callbacks;
    friend struct Callbacks;

  private:
    int answer(MHD_Connection* connection, const char* url, const char* method, Exchange& exchange);
    int open_stream(MHD_Connection* connection);
    void resume(Stream* stream);
    void resume_streams();
    void resume_hung_up();
    void suspend(Stream* stream);
    unsigned connections() const;

    ServerSettings settings_;
    Controls& controls_;
    MHD_Daemon* daemon_ = nullptr;
    // The sockets of suspended streams, for their clients' hang-ups: the
    // library does not watch a suspended connection.
    unique_fd hangups_;

    Shown shown_;
    unsigned long generation_ = 1;  // streams start at 0: the first read sends
    bool stopping_ = false;
    std::vector<Stream*> streams_;
};

}  // namespace web
