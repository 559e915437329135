#include "board/sim_board.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"

namespace {

bool exists(const char* path) {
    return access(path, F_OK) == 0;
}

// "<ns> <bb>\n" into out, which has room for it; returns its length.
// By hand: snprintf costs more than the rest of a write together.
size_t format_relay_line(char (&out)[32], uint64_t ns, uint8_t byte) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + ns % 10);
        ns /= 10;
    } while (ns != 0);
    size_t n = 0;
    while (count > 0) out[n++] = digits[--count];
    static constexpr char kHex[] = "0123456789abcdef";
    out[n++] = ' ';
    out[n++] = kHex[byte >> 4];
    out[n++] = kHex[byte & 0xf];
    out[n++] = '\n';
    return n;
}

}  // namespace

bool SimBoard::path(char (&out)[PATH_MAX], const char* name) const {
    const int n = std::snprintf(out, sizeof out, "%s/%s", dir_, name);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

bool SimBoard::fault_on(const char* name) const {
    char p[PATH_MAX];
    return path(p, name) && exists(p);
}

bool SimBoard::set_up() {
    struct stat st;
    // Room for the longest file name after it, as a path must have.
    dir_found_ = std::strlen(dir_) < PATH_MAX - 16 && stat(dir_, &st) == 0 && S_ISDIR(st.st_mode);
    if (!dir_found_) return errno = ENOENT, false;
    path(fail_write_, "fail-write");
    path(fail_read_, "fail-read");
    if (fault_on("fail-setup")) return errno = EIO, false;
    // Watched before the first look, so that no change falls between.
    changes_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (changes_ && inotify_add_watch(changes_.get(), dir_,
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        changes_.reset();
    }
    {
        const std::lock_guard<std::mutex> hold(switches_lock_);
        look_always_ = true;
        follow_switches();
    }
    buttons_.reset(open(dir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char log[PATH_MAX];
    path(log, "relay.log");
    relays_.reset(open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return true;
}

namespace {

bool is_link(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// Called with switches_lock_ held. An event for a switch's name has both
// looked at again; while one is a symbolic link, whose target may change
// anywhere, or once the watch is lost, every transfer looks.
void SimBoard::follow_switches() {
    bool changed = look_always_;
    alignas(inotify_event) char events[4096];
    while (changes_) {
        const ssize_t n = read(changes_.get(), events, sizeof events);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_MOVE_SELF)) != 0) {
                changes_.reset();
                changed = true;
            }
            if (event->len > 0 && (std::strcmp(event->name, "fail-write") == 0 ||
                                   std::strcmp(event->name, "fail-read") == 0)) {
                changed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (!changed) return;
    write_fails_ = exists(fail_write_);
    read_fails_ = exists(fail_read_);
    look_always_ = !changes_ || is_link(fail_write_) || is_link(fail_read_);
}

int SimBoard::write_relays(uint8_t byte) {
    if (!relays_) return errno = EBADF, -1;
    {
        const std::lock_guard<std::mutex> hold(switches_lock_);
        follow_switches();
        if (write_fails_) return errno = EIO, -1;
    }
    char line[32];
    const size_t n = format_relay_line(line, static_cast<uint64_t>(monotonic_ns()), byte);
    // One write on an O_APPEND descriptor: a reader sees the line whole.
    return write(relays_.get(), line, n) == static_cast<ssize_t>(n) ? 0 : -1;
}

int SimBoard::read_buttons() {
    if (!buttons_) return errno = EBADF, -1;
    {
        const std::lock_guard<std::mutex> hold(switches_lock_);
        follow_switches();
        if (read_fails_) return errno = EIO, -1;
    }
    return port_.load();
}

bool SimBoard::watch_buttons(ButtonHandler& handler, EdgeWatch& watch) {
    if (!dir_found_) return errno = ENOENT, false;
    if (fault_on("fail-isr")) return errno = EIO, false;
    char fifo_path[PATH_MAX];
    path(fifo_path, "buttons");
    if (mkfifo(fifo_path, 0666) != 0 && errno != EEXIST) return false;
    // Read and write, so writers may come and go without end of file.
    unique_fd fifo(open(fifo_path, O_RDWR | O_CLOEXEC));
    if (!fifo) return false;

    // Written once the FIFO is there: a test that sees DIR/isr may press.
    // wiringPi pin 5 and its falling edge (mode 1), as wiringPiISR had them.
    char isr_path[PATH_MAX];
    path(isr_path, "isr");
    FILE* isr = std::fopen(isr_path, "we");
    if (isr == nullptr) return false;
    std::fputs("5 1\n", isr);
    std::fclose(isr);

    lines_.clear();
    return watch.start(std::move(fifo), *this, handler);
}

void SimBoard::wake(int fd) {
    while (write(fd, "\n", 1) < 0 && errno == EINTR) {
    }
}

// Sets the port value of each whole line and calls the handler once for it;
// an overlong line is dropped.
bool SimBoard::read_edges(int fd, ButtonHandler& handler) {
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    lines_.feed(buf, static_cast<size_t>(n), [&](const char* line, size_t, bool cut) {
        char* end;
        const unsigned long value = std::strtoul(line, &end, 16);
        if (!cut && end != line && value <= 0xff) {
            port_ = static_cast<int>(value);
            handler.on_button_edge();
        }
        return true;
    });
    return true;
}
