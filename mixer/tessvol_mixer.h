// One open mixer handle: the two elements' values as tessvold reports them,
// the requests that change them, and the events a subscribed client reads.
//
// Every call takes the handle's lock (MPD uses one handle from two threads).
// Nothing here blocks for longer than a request's time-out, and nothing
// allocates after construction.
#pragma once

#include <pthread.h>

#include "control_client.h"
#include "control_socket.h"
#include "mixer_state.h"
#include "own_changes.h"
#include "util/unique_fd.h"
#include "watch_stream.h"

enum class Element : unsigned { volume = 0, sound_on = 1 };
constexpr unsigned kElementCount = 2;

class TessvolMixer {
  public:
    explicit TessvolMixer(const ControlAddress& address);
    ~TessvolMixer();
    TessvolMixer(const TessvolMixer&) = delete;
    TessvolMixer& operator=(const TessvolMixer&) = delete;

    // Makes the poll descriptor; 0 or -errno. Sends nothing: the handle
    // opens whether the daemon runs or not.
    int init();
    // The same descriptor for the handle's whole life: readable while an
    // event is queued or the watch stream or the reconnection timer needs
    // service.
    int poll_fd() const { return poll_.get(); }

    // The element's value: the daemon's when it answers, else the last one
    // known (0 and muted before any). Always 0.
    int read(Element element, long& value);
    // 1 when the value changed, 0 when it was set already (nothing is
    // sent), -EINVAL outside the element's range, or -errno when the
    // daemon cannot be reached or refuses.
    int write(Element element, long value);

    void subscribe(bool on);
    // 1 and the element whose value changed, or -EAGAIN when none is
    // queued. Never blocks.
    int read_event(Element& element);
    // After a poll: serves the descriptors; whether an event is queued.
    bool event_ready();

  private:
    void service();
    bool live() const { return subscribed_ && watch_.is_open(); }
    void open_watch();
    void drop_watch();
    void arm_retry(bool on);
    void take(const MixerState& state);
    void commit(const MixerState& state, Element written);
    void on_line(const MixerState& line);
    void queue(unsigned elements);
    int failed(const char* what, int err) const;

    ControlAddress address_;
    ControlClient client_;
    WatchStream watch_;
    unique_fd poll_;   // epoll: wake_, retry_ and the watch stream
    unique_fd wake_;   // eventfd, non-zero while events are queued
    unique_fd retry_;  // timerfd: the next try at the watch stream
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;

    MixerState state_;
    OwnChanges own_;
    long long status_ms_ = -1;  // when GET_STATUS last answered
    unsigned pending_ = 0;      // one bit per Element
    bool subscribed_ = false;
};
