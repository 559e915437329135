// A stand-in for the daemon at a socket path, for clients' tests: it
// accepts connections in a thread of its own and runs a script on each.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tt {

class ScriptedServer {
  public:
    // script(fd, index): one connection, numbered from 0, on a thread of its
    // own; it is closed when the script returns.
    using Script = std::function<void(int fd, int index)>;

    ScriptedServer(const std::string& path, Script script);
    ~ScriptedServer();  // stops: scripts waiting in wait_stop() return
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool listening() const { return static_cast<bool>(listener_); }
    int accepted() const { return accepted_; }
    // For scripts: until the server stops or ms have passed; whether it
    // stopped.
    bool wait_stop(int ms) const;
    // For scripts: the next request on fd, or "" once the peer has closed
    // or the server stops.
    std::string next_request(int fd) const;

  private:
    void run();

    Script script_;
    unique_fd listener_;
    unique_fd stop_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> connections_;  // only the accepting thread adds
};

// One read of a request (at most 1100 bytes), "" at the end of the stream.
std::string read_request(int fd);
// Sends all of text; false when the peer has gone.
bool send_text(int fd, const std::string& text);

}  // namespace tt
