// The control socket: the listening Unix socket and up to 30 clients, each
// request handed to the command table and answered at once. A client that
// sends WATCH moves to the watchers, which count among the 30.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <optional>

#include "common/unique_fd.h"
#include "control/commands.h"
#include "control/watchers.h"
#include "core/attenuator.h"
#include "loop/event_loop.h"

// Who listens at a control socket path, found by connecting to it. A
// listener of this process's user or of root is a daemon's; anyone else's
// is an impostor (uid names it), whose path the daemon takes. A refused
// connection or no file is nobody's (a file left there is replaced). A
// socket we may not connect to may be another user's live one (unknown), and
// a directory there can never be served (unusable); error says why.
enum class SocketUser { nobody, daemon, impostor, unknown, unusable };
struct SocketProbe {
    SocketUser user = SocketUser::nobody;
    int error = 0;
    uid_t uid = 0;  // the listener's
};
SocketProbe control_socket_user(const char* path);

// How long accepting pauses when there is no descriptor to give a client.
constexpr timespec kAcceptPause{1, 0};

class ControlServer final : public EventSource {
  public:
    // On the loop's thread, before any other thread uses the attenuator:
    // the watchers listen to it, and the server must outlive every change.
    ControlServer(EventLoop& loop, Attenuator& attenuator, timespec accept_pause = kAcceptPause);
    ~ControlServer();  // close(), then remove_file()
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates, binds and listens on a Unix stream socket at path (a stale
    // file there is removed first); false after a report. With a group, the
    // file gets it and mode 0660 before anyone can connect. path must
    // outlive the server.
    bool listen(const char* path, std::optional<gid_t> group = std::nullopt);
    bool listening() const { return static_cast<bool>(listener_); }
    // Closes the listening socket and every client; the file stays.
    void close();
    // Removes the socket file, as long as it is still the one this server
    // bound (same device and inode): never one that another daemon has put
    // there since. So tessctl says "No such file" rather than "Connection
    // refused".
    void remove_file();

    // A connection waiting is taken into a free slot; without one the
    // client sees end of stream at once instead of waiting for ever.
    // Without a descriptor to give, accept leaves the connection queued:
    // accepting pauses until a client has gone or the pause is over, and
    // each run of such failures is reported once. A client's request is
    // read and answered; a client is dropped at end of stream, after a
    // failed read, or when it would not take a reply at once.
    void ready(int fd, uint32_t events) override;
    void after_wait() override;
    bool due_in(timespec& left) override;

  private:
    void accept_client();
    void serve(size_t slot);
    void drop(size_t slot);
    void pause_accepting(bool on);
    void report_write_failure();

    EventLoop& loop_;
    Attenuator& attenuator_;
    Watchers watchers_;
    const timespec accept_pause_;
    unique_fd listener_;
    // The file bound, while it is ours to remove.
    const char* path_ = nullptr;
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
    std::array<unique_fd, kMaxClients> clients_;  // a free slot holds none
    size_t client_count_ = 0;
    struct {
        bool active = false;
        bool reported = false;
        unsigned watchers_dropped = 0;  // watchers gone when it began
        timespec until{};               // CLOCK_MONOTONIC
    } pause_;
    // "ERROR: writing to socket" at most once a second, with the count of
    // those left out.
    struct {
        bool made = false;
        timespec last{};
        unsigned left_out = 0;
    } write_reports_;
    char request_[kMaxRequest + 1] = {};
};
