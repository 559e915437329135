// The request side of the control protocol: one request, one reply, on a
// connection kept open between requests and made again when it breaks.
#pragma once

#include <cstddef>

#include "control_socket.h"
#include "mixer_state.h"
#include "util/unique_fd.h"

class ControlClient {
  public:
    explicit ControlClient(const ControlAddress& address) : address_(address) {}

    // Sends command and reads its reply (no line end) into reply; 0 or
    // -errno. A connection that broke since the last request is made
    // again once: every request this plugin sends may be repeated safely.
    int request(const char* command, char* reply, size_t reply_size);

    // GET_STATUS; -EPROTO when the reply is no state.
    int get_status(MixerState& out);
    // A SET_... command; -EIO when the daemon answers FAILURE.
    int set(const char* command);

    void disconnect() { fd_.reset(); }
    const ControlAddress& address() const { return address_; }

  private:
    int exchange(const char* command, size_t len, char* reply, size_t reply_size);

    const ControlAddress& address_;
    unique_fd fd_;
};
