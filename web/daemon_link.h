// The web remote's two links to tessvold, on the protocol library: one
// request connection for the changes and one WATCH stream whose states feed
// the page's event streams.
#pragma once

#include <signal.h>

#include <atomic>

#include "common/control_socket.h"
#include "common/request_connection.h"
#include "web/http_server.h"

namespace web {

class DaemonControls final : public Controls {
  public:
    // socket must outlive this.
    explicit DaemonControls(const ControlSocket& socket) : connection_(socket) {}
    std::optional<Shown> change(Action action, int value, Failure& reason) override;

  private:
    RequestConnection connection_;
    bool told_untrusted_ = false;
};

// The web remote's one loop: follows the daemon's WATCH stream and
// publishes each state (and "not connected" while the daemon is away,
// trying again with a growing pause) and serves HTTP, until stop becomes
// true. Waits in ppoll with `waiting_mask`, the mask under which the stop
// signals get through; wakes only for the stream, HTTP, a connection's
// time-out and, while the daemon is away, the next try.
void serve(const ControlSocket& socket, HttpServer& server, const std::atomic<bool>& stop,
           const sigset_t& waiting_mask);

}  // namespace web
