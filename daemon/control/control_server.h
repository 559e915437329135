// The control socket: the listening Unix socket and up to 30 clients, each
// request handed to the command table and answered at once. A client that
// sent WATCH keeps its slot as a watcher: it is sent the state, then the
// state again after every change, whichever thread made it.
#pragma once

#include <sys/select.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

#include "common/unique_fd.h"
#include "control/commands.h"
#include "core/attenuator.h"

constexpr int kMaxClients = 30;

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

class ControlServer final : public AttenuatorListener {
  public:
    // Before any other thread uses the attenuator: the server listens to it
    // for its watchers, and must outlive every change.
    explicit ControlServer(Attenuator& attenuator);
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

    // For the event loop: adds the listening socket (unless accepting is
    // paused) and the clients to the set, and raises highest to the largest
    // descriptor added.
    void watch(fd_set& readable, int& highest) const;
    bool connection_waiting(const fd_set& readable) const;
    // Takes the waiting connection into a free slot; without one the
    // client sees end of stream at once instead of waiting for ever.
    // Without a descriptor to give, accept leaves the connection queued and
    // the listening socket ready: accepting pauses until a client has gone
    // or a second has passed, and each run of such failures is reported
    // once.
    void accept_client();
    // While accepting is paused: the time until the pause is over.
    bool accept_paused(timespec& left);
    // Reads and answers one request of every ready client; drops those
    // at end of stream, after a failed read, or that would not take a
    // reply at once. What a watcher sends is read and ignored.
    void serve_clients(const fd_set& readable);

    // For the event loop: adds the watchers that wait for room in their
    // socket, and raises highest likewise.
    void watch_writable(fd_set& writable, int& highest) const;
    // Sends the latest state to each watcher that has room again and has
    // not had it yet; drops those whose socket failed.
    void serve_watchers(const fd_set& writable);

    // On whichever thread made the change, the attenuator's lock held:
    // sends the line to every watcher with room for it, without waiting.
    void attenuator_changed(AttenuatorState before, AttenuatorState after) override;

  private:
    // A client after WATCH: the state it was last sent, and the line its
    // socket has not taken whole yet.
    struct Watcher {
        int fd = -1;                      // clients_'s; -1 for no watcher
        bool waiting = false;             // for room in its socket
        bool failed = false;              // a send failed: dropped by the loop
        AttenuatorState sent{-1, false};  // none yet
        AttenuatorState line_state{};
        char line[kStatusRoom] = {};
        size_t length = 0;
        size_t offset = 0;  // sent of line; a line begun goes out whole
    };

    void serve(size_t slot);
    void drop(size_t slot);
    bool start_watch(size_t slot);
    // Caller holds watch_lock_.
    void send_latest(Watcher& w);

    Attenuator& attenuator_;
    unique_fd listener_;
    // The file bound, while it is ours to remove.
    const char* path_ = nullptr;
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
    std::array<unique_fd, kMaxClients> clients_;  // a free slot holds none
    size_t slots_used_ = 0;  // slots from here on are free: no wait looks at them
    struct {
        bool active = false;
        bool reported = false;
        timespec until{};  // CLOCK_MONOTONIC
    } pause_;
    char request_[kMaxRequest + 1] = {};

    // Changes come on any thread: the watchers and the state they are sent
    // are kept under a lock of their own, taken after the attenuator's.
    mutable std::mutex watch_lock_;
    std::array<Watcher, kMaxClients> watchers_{};  // by slot
    int watcher_count_ = 0;
    AttenuatorState latest_;  // the attenuator's, as its listener hears it
};
