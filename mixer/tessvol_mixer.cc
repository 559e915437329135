#include "tessvol_mixer.h"

#include <alsa/asoundlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A watch stream that lasted this long was a working one: when it breaks
// (a restart) it is opened again at once; shorter ones back off.
constexpr long long kStableMs = 5000;
constexpr long long kFirstRetryMs = 250;
constexpr long long kLongestRetryMs = 2000;
// Reads without a watch stream come in bursts (alsa-lib's mixer reads each
// element, and both again for every element it adds): one GET_STATUS serves
// the reads of this long. Writes always ask.
constexpr long long kFreshMs = 100;
// How long after the switch's event has been read a write that turns the
// sound on is still taken for alsa-lib's copy from before a mute.
constexpr long long kStaleCopyMs = 1000;

constexpr unsigned bit(Element e) {
    return 1u << static_cast<unsigned>(e);
}

unsigned differences(const State& a, const State& b) {
    return (a.step != b.step ? bit(Element::volume) : 0) |
           (a.muted != b.muted ? bit(Element::sound_on) : 0);
}

class Lock {
  public:
    explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Lock() { pthread_mutex_unlock(&m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pthread_mutex_t& m_;
};

bool watch_for_input(int epoll_fd, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

TessvolMixer::TessvolMixer(const ControlSocket& socket)
    : socket_(socket),
      client_(socket_),
      watch_(socket_),
      backoff_(kFirstRetryMs, kLongestRetryMs) {}

TessvolMixer::~TessvolMixer() {
    pthread_mutex_destroy(&lock_);
}

int TessvolMixer::init() {
    poll_.reset(epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    retry_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!poll_ || !wake_ || !retry_) return -errno;
    if (!watch_for_input(poll_.get(), wake_.get()) || !watch_for_input(poll_.get(), retry_.get())) {
        return -errno;
    }
    return 0;
}

int TessvolMixer::ask(const char* command, char* reply, size_t size, const Deadline& deadline) {
    if (monotonic_ms() < quiet_until_ms_) return -ETIMEDOUT;
    const ssize_t n = client_.request(command, reply, size, deadline);
    if (n == -ETIMEDOUT) quiet_until_ms_ = monotonic_ms() + kQuietMs;
    // No socket file or nobody behind it: either way nobody listens.
    if (n == -ENOENT) return -ECONNREFUSED;
    if (n < 0) return static_cast<int>(n);
    // A reply that fills the room is none of ours.
    return static_cast<size_t>(n) < size - 1 ? 0 : -EPROTO;
}

int TessvolMixer::get_status(State& out, const Deadline& deadline) {
    char reply[32];
    const int rc = ask("GET_STATUS", reply, sizeof reply, deadline);
    if (rc < 0) return rc;
    return parse_status(reply, std::strlen(reply), out) ? 0 : -EPROTO;
}

int TessvolMixer::set(const char* command, const Deadline& deadline) {
    char reply[32];
    const int rc = ask(command, reply, sizeof reply, deadline);
    if (rc < 0) return rc;
    if (std::strcmp(reply, "SUCCESS") == 0) return 0;
    return std::strcmp(reply, "FAILURE") == 0 ? -EIO : -EPROTO;
}

int TessvolMixer::learn_max_step(const Deadline& deadline) {
    if (max_step_known_) return 0;
    char reply[32];
    const int rc = ask("GET_MAX_STEP", reply, sizeof reply, deadline);
    if (rc < 0) return rc;
    int step = kMaxStep;
    // A daemon that does not know the request has no limit.
    if (std::strcmp(reply, "FAILURE") != 0 && !parse_step(reply, std::strlen(reply), step)) {
        return -EPROTO;
    }
    max_step_ = step;
    max_step_known_ = true;
    return 0;
}

long TessvolMixer::max_step() {
    Lock lock(lock_);
    service();
    // Without an answer the limit stays unknown, and is asked at the next
    // write.
    learn_max_step(Deadline::after_ms(kExchangeMs));
    return max_step_;
}

int TessvolMixer::read(Element element, long& value) {
    Lock lock(lock_);
    service();
    // Without a live watch stream the last state may be stale: ask.
    if (!live() && (status_ms_ < 0 || monotonic_ms() - status_ms_ > kFreshMs)) {
        State now;
        const int rc = get_status(now, Deadline::after_ms(kExchangeMs));
        if (rc == 0) {
            status_ms_ = monotonic_ms();
            take(now);
        } else if (rc == -EPERM) {
            // A daemon that is away is no news; someone else in its place is.
            failed("GET_STATUS", rc);
        }
    }
    value = element == Element::volume ? state_.step : !state_.muted;
    return 0;
}

int TessvolMixer::write(Element element, long value) {
    const long highest = element == Element::volume ? kMaxStep : 1;
    if (value < 0 || value > highest) return -EINVAL;
    Lock lock(lock_);
    service();
    const Deadline deadline = Deadline::after_ms(kExchangeMs);
    State now = state_;
    if (!live()) {
        if (const int rc = get_status(now, deadline); rc < 0) return failed("GET_STATUS", rc);
        status_ms_ = monotonic_ms();
        take(now);
    }

    if (element == Element::sound_on) {
        const bool muted = value == 0;
        if (now.muted == muted) return 0;
        // alsa-lib's mixer writes both elements whenever one changes, the
        // other from its copy. Until a mute made elsewhere has reached that
        // copy (its event queued, or read a moment ago: a player may write
        // from one thread while another takes the event in), "sound on" is
        // that copy, not a wish: sent, it would undo the mute.
        const bool mute_unheard =
            (pending_ & bit(Element::sound_on)) != 0 || monotonic_ms() < mute_read_ms_;
        if (!muted && mute_unheard) return 0;
        const char* command = muted ? "SET_MUTE=1" : "SET_MUTE=0";
        if (const int rc = set(command, deadline); rc < 0) return failed(command, rc);
        const State after{now.step, muted};
        own_.expect(after, monotonic_ms());
        commit(after, element);
        return 1;
    }

    // A range shown before the daemon told its limit was 0..63.
    if (const int rc = learn_max_step(deadline); rc < 0) return failed("GET_MAX_STEP", rc);
    const int step = value < max_step_ ? static_cast<int>(value) : max_step_;
    if (now.step == step) return 0;
    // SET_STEP, not SET_VOLUME: an ALSA volume leaves its switch alone, and
    // the daemon's mute (perhaps set a moment ago by someone else) stays.
    char command[24];
    std::snprintf(command, sizeof command, "SET_STEP=%d", step);
    if (const int rc = set(command, deadline); rc < 0) return failed(command, rc);
    const State after{step, now.muted};
    own_.expect(after, monotonic_ms());
    commit(after, element);
    return 1;
}

void TessvolMixer::subscribe(bool on) {
    Lock lock(lock_);
    if (on == subscribed_) return;
    subscribed_ = on;
    if (on) {
        backoff_.reset();
        open_watch();
        return;
    }
    drop_watch();
    arm_retry(0);
    own_.clear();
    pending_ = 0;
    uint64_t count;
    (void)::read(wake_.get(), &count, sizeof count);
}

int TessvolMixer::read_event(Element& element) {
    Lock lock(lock_);
    service();
    if (pending_ == 0) return -EAGAIN;
    element = (pending_ & bit(Element::volume)) != 0 ? Element::volume : Element::sound_on;
    pending_ &= ~bit(element);
    if (element == Element::sound_on) mute_read_ms_ = monotonic_ms() + kStaleCopyMs;
    if (pending_ == 0) {
        uint64_t count;
        (void)::read(wake_.get(), &count, sizeof count);
    }
    return 1;
}

bool TessvolMixer::event_ready() {
    Lock lock(lock_);
    service();
    return pending_ != 0;
}

// Takes in what the watch stream brought and, for a subscribed handle
// without one, tries the stream again once its pause is over (the timer
// only wakes a client that waits in poll for this). Afterwards the poll
// descriptor is readable only while an event is queued.
void TessvolMixer::service() {
    uint64_t expirations;
    if (::read(retry_.get(), &expirations, sizeof expirations) == sizeof expirations) {
        retry_armed_ = false;
    }
    if (watch_.is_open() && watch_.drain([this](const State& line) { on_line(line); }) ==
                                WatchStream::Drained::closed) {
        const bool lasted = watch_live_ && monotonic_ms() - watch_opened_ms_ >= kStableMs;
        drop_watch();
        // The daemon that comes back may have another limit.
        max_step_known_ = false;
        if (lasted) {
            backoff_.reset();
        } else if (subscribed_) {
            arm_retry(backoff_.next_ms());
        }
    }
    if (subscribed_ && !watch_.is_open() && !retry_armed_) open_watch();
}

void TessvolMixer::on_line(const State& line) {
    if (!watch_live_) {
        // The first line: the stream starts after all of our writes so far.
        watch_live_ = true;
        own_.clear();
        take(line);
        return;
    }
    if (!own_.is_echo(line, monotonic_ms())) take(line);
}

// Connects and sends WATCH without waiting for the first line: that comes
// through the poll descriptor like every other.
void TessvolMixer::open_watch() {
    if (watch_.start() == 0) {
        if (watch_for_input(poll_.get(), watch_.fd())) {
            watch_started_ = true;
            watch_live_ = false;
            watch_opened_ms_ = monotonic_ms();
            return;
        }
        watch_.close();
    }
    arm_retry(backoff_.next_ms());
}

void TessvolMixer::drop_watch() {
    if (!watch_.is_open()) return;
    epoll_ctl(poll_.get(), EPOLL_CTL_DEL, watch_.fd(), nullptr);
    watch_.close();
    watch_started_ = false;
    watch_live_ = false;
}

// 0 disarms the timer.
void TessvolMixer::arm_retry(long long ms) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    timerfd_settime(retry_.get(), 0, &when, nullptr);
    retry_armed_ = ms > 0;
}

// A state from the daemon: whatever differs from what the client was told
// is an event.
void TessvolMixer::take(const State& state) {
    const unsigned changed = differences(state_, state);
    state_ = state;
    queue(changed);
}

// A state this handle's own write made: the written element is no news to
// the writer, any other change is.
void TessvolMixer::commit(const State& state, Element written) {
    const unsigned changed = differences(state_, state) & ~bit(written);
    state_ = state;
    queue(changed);
}

void TessvolMixer::queue(unsigned elements) {
    if (!subscribed_ || elements == 0) return;
    const bool was_empty = pending_ == 0;
    pending_ |= elements;
    if (was_empty) {
        const uint64_t one = 1;
        (void)::write(wake_.get(), &one, sizeof one);
    }
}

int TessvolMixer::failed(const char* what, int err) const {
    if (err == -EPERM) {
        char text[256];
        SNDERR("tessvol: %s: %s", what,
               untrusted_server_text(socket_, client_.connect_failure().server, text, sizeof text));
    } else if (err == -EIO) {
        SNDERR("tessvol: %s: tessvold at %s answered FAILURE", what, socket_.path());
    } else {
        SNDERR("tessvol: %s: tessvold at %s: %s", what, socket_.path(), std::strerror(-err));
    }
    return err;
}
