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

// While the daemon is away, a subscribed handle looks for it this often.
constexpr time_t kRetrySeconds = 1;
// Reads without a watch stream come in bursts (alsa-lib's mixer reads each
// element, and both again for every element it adds): one GET_STATUS serves
// the reads of this long. Writes always ask.
constexpr long long kFreshMs = 100;

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr unsigned bit(Element e) {
    return 1u << static_cast<unsigned>(e);
}

unsigned differences(const MixerState& a, const MixerState& b) {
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

TessvolMixer::TessvolMixer(const ControlAddress& address)
    : address_(address), client_(address_), watch_(address_) {}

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

int TessvolMixer::read(Element element, long& value) {
    Lock lock(lock_);
    service();
    // Without a live watch stream the last state may be stale: ask.
    if (!live() && (status_ms_ < 0 || now_ms() - status_ms_ > kFreshMs)) {
        MixerState now;
        if (client_.get_status(now) == 0) {
            status_ms_ = now_ms();
            take(now);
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
    MixerState now = state_;
    if (!live()) {
        if (const int rc = client_.get_status(now); rc < 0) return failed("GET_STATUS", rc);
        status_ms_ = now_ms();
        take(now);
    }

    if (element == Element::sound_on) {
        const bool muted = value == 0;
        if (now.muted == muted) return 0;
        const char* command = muted ? "SET_MUTE=1" : "SET_MUTE=0";
        if (const int rc = client_.set(command); rc < 0) return failed(command, rc);
        const MixerState after{now.step, muted};
        own_.expect(after, now_ms());
        commit(after, element);
        return 1;
    }

    if (now.step == value) return 0;
    char command[16];
    std::snprintf(command, sizeof command, "SET_VOLUME=%ld", value);
    if (const int rc = client_.set(command); rc < 0) return failed(command, rc);
    MixerState after{static_cast<int>(value), false};
    own_.expect(after, now_ms());
    int rc = 1;
    // SET_VOLUME turns the sound on, as the remote's volume keys do; an ALSA
    // volume leaves its switch alone, so a muted attenuator is muted again.
    if (now.muted) {
        rc = client_.set("SET_MUTE=1");
        if (rc == 0) {
            after.muted = true;
            own_.expect(after, now_ms());
            rc = 1;
        } else {
            failed("SET_MUTE=1", rc);
        }
    }
    commit(after, element);
    return rc;
}

void TessvolMixer::subscribe(bool on) {
    Lock lock(lock_);
    if (on == subscribed_) return;
    subscribed_ = on;
    if (on) {
        open_watch();
        return;
    }
    drop_watch();
    arm_retry(false);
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
// without one, tries the stream again (the timer only wakes a client that
// waits in poll for this). Afterwards the poll descriptor is readable only
// while an event is queued.
void TessvolMixer::service() {
    uint64_t expirations;
    (void)::read(retry_.get(), &expirations, sizeof expirations);
    if (watch_.is_open() && watch_.drain([this](const MixerState& line) { on_line(line); }) ==
                                WatchStream::Drained::closed) {
        drop_watch();
        arm_retry(subscribed_);
    }
    if (subscribed_ && !watch_.is_open()) open_watch();
}

void TessvolMixer::on_line(const MixerState& line) {
    if (!own_.is_echo(line, now_ms())) take(line);
}

void TessvolMixer::open_watch() {
    MixerState first;
    if (watch_.open(first) == 0) {
        if (watch_for_input(poll_.get(), watch_.fd())) {
            arm_retry(false);
            // The stream starts after all of our writes so far.
            own_.clear();
            take(first);
            return;
        }
        watch_.close();
    }
    arm_retry(true);
}

void TessvolMixer::drop_watch() {
    if (!watch_.is_open()) return;
    epoll_ctl(poll_.get(), EPOLL_CTL_DEL, watch_.fd(), nullptr);
    watch_.close();
}

void TessvolMixer::arm_retry(bool on) {
    itimerspec when{};
    if (on) when.it_value.tv_sec = kRetrySeconds;
    timerfd_settime(retry_.get(), 0, &when, nullptr);
}

// A state from the daemon: whatever differs from what the client was told
// is an event.
void TessvolMixer::take(const MixerState& state) {
    const unsigned changed = differences(state_, state);
    state_ = state;
    queue(changed);
}

// A state this handle's own write made: the written element is no news to
// the writer, any other change is.
void TessvolMixer::commit(const MixerState& state, Element written) {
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
    if (err == -EIO) {
        SNDERR("tessvol: %s: tessvold at %s answered FAILURE", what, address_.path());
    } else {
        SNDERR("tessvol: %s: tessvold at %s: %s", what, address_.path(), std::strerror(-err));
    }
    return err;
}
