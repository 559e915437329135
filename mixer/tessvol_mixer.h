// One open mixer handle: the two elements' values as tessvold reports them,
// the requests that change them, and the events a subscribed client reads.
//
// Every call takes the handle's lock (MPD uses one handle from two threads)
// and makes at most one bounded exchange under it: all the requests of one
// call share one time limit, the watch stream is opened without waiting,
// and after a daemon that did not answer in time the calls of the next
// moment do not wait for it again. Nothing allocates after construction.
#pragma once

#include <pthread.h>

#include "common/backoff.h"
#include "common/clock.h"
#include "common/control_socket.h"
#include "common/request_connection.h"
#include "common/state.h"
#include "common/unique_fd.h"
#include "common/watch_stream.h"
#include "own_changes.h"

enum class Element : unsigned { volume = 0, sound_on = 1 };
constexpr unsigned kElementCount = 2;

class TessvolMixer {
  public:
    // How long one call waits for the daemon, all of its requests together.
    static constexpr long long kExchangeMs = 2000;
    // After a call that waited that long in vain, the calls of this long
    // ask nothing: reads give the last state known, writes fail at once.
    static constexpr long long kQuietMs = 1000;

    explicit TessvolMixer(const ControlSocket& socket);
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
    // sent), -EINVAL outside 0..63 (0..1), or -errno when the daemon
    // cannot be reached or refuses. One request that sets: the volume
    // leaves mute as it is, a step above the daemon's limit sets the limit.
    int write(Element element, long value);
    // The largest step the daemon lets any input set, asked once per
    // daemon run (again after its watch stream broke); 63 until it answers.
    long max_step();

    void subscribe(bool on);
    // 1 and the element whose value changed, or -EAGAIN when none is
    // queued. Never blocks.
    int read_event(Element& element);
    // After a poll: serves the descriptors; whether an event is queued.
    bool event_ready();

  private:
    void service();
    bool live() const { return subscribed_ && watch_started_ && watch_live_; }
    // One request of the call whose time limit is deadline: 0 and the
    // reply, or -errno (reported).
    int ask(const char* command, char* reply, size_t size, const Deadline& deadline);
    int get_status(State& out, const Deadline& deadline);
    int set(const char* command, const Deadline& deadline);
    int learn_max_step(const Deadline& deadline);
    void open_watch();
    void drop_watch();
    void arm_retry(long long ms);
    void take(const State& state);
    void commit(const State& state, Element written);
    void on_line(const State& line);
    void queue(unsigned elements);
    int failed(const char* what, int err) const;

    ControlSocket socket_;
    RequestConnection client_;
    WatchStream watch_;
    unique_fd poll_;   // epoll: wake_, retry_ and the watch stream
    unique_fd wake_;   // eventfd, non-zero while events are queued
    unique_fd retry_;  // timerfd: the next try at the watch stream
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;

    State state_;
    OwnChanges own_;
    long long status_ms_ = -1;  // when GET_STATUS last answered
    int max_step_ = kMaxStep;
    bool max_step_known_ = false;
    // Until when after the switch's event was read the client's copy may
    // still be the one from before.
    long long mute_read_ms_ = 0;
    long long quiet_until_ms_ = 0;  // no request before this
    unsigned pending_ = 0;          // one bit per Element
    bool subscribed_ = false;
    bool watch_started_ = false;  // WATCH sent on watch_
    bool watch_live_ = false;     // and its first line has come
    bool retry_armed_ = false;
    long long watch_opened_ms_ = 0;
    Backoff backoff_;
};
