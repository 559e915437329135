#include "client/watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/report.h"
#include "common/clock.h"
#include "common/relay_byte.h"
#include "common/state.h"
#include "common/unix_connect.h"
#include "common/watch_stream.h"

namespace {

constexpr int kBarCells = 21;  // three steps a cell

// Each handled signal sets its flag; the loop acts on it.
std::atomic<bool> stop_flag{false};
std::atomic<bool> quit_flag{false};
std::atomic<bool> suspend_flag{false};
std::atomic<bool> continued_flag{false};
std::atomic<bool> resized_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int sig) {
    switch (sig) {
        case SIGQUIT:
            quit_flag = true;
            break;
        case SIGTSTP:
            suspend_flag = true;
            break;
        case SIGCONT:
            continued_flag = true;
            break;
        case SIGWINCH:
            resized_flag = true;
            break;
        default:
            stop_flag = true;
    }
}

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};

// The signals are blocked but inside the wait, so one that comes after the
// test of the flags still ends the wait. Returns the mask to wait with.
sigset_t take_signals() {
    sigset_t handled, wait_mask;
    sigemptyset(&handled);
    for (const int sig : kHandled) sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &wait_mask);
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (const int sig : kHandled) {
        sigaction(sig, &action, nullptr);
        sigdelset(&wait_mask, sig);
    }
    return wait_mask;
}

// Does what sig does by default (stop, or end with a core), from a loop
// where it is blocked and handled.
void act_by_default(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    struct sigaction ours {};
    sigaction(sig, &action, &ours);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);  // takes effect here
    sigprocmask(SIG_BLOCK, &just, nullptr);
    sigaction(sig, &ours, nullptr);
}

// A line that is no state, with every byte that is not printable ASCII
// (escape sequences, C1 controls) and the backslash written as \xHH.
void escape(const char* line, size_t length, bool cut, char* out, size_t size) {
    size_t at = 0;
    for (size_t i = 0; i < length && at + 5 < size; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[at++] = static_cast<char>(c);
        } else {
            at += static_cast<size_t>(std::snprintf(out + at, size - at, "\\x%02x", c));
        }
    }
    if (cut && at + 4 < size) {
        std::memcpy(out + at, "...", 3);
        at += 3;
    }
    out[at] = '\0';
}

// What a line shows on a terminal.
void describe(const char* line, size_t length, bool cut, char* out, size_t size) {
    State state;
    if (cut || !parse_status(line, length, state)) {
        escape(line, length, cut, out, size);
        return;
    }
    const unsigned relay = relay_byte(state);
    char bar[kBarCells + 1];
    const int filled = (state.step * kBarCells + kMaxStep / 2) / kMaxStep;
    for (int i = 0; i < kBarCells; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarCells] = '\0';
    char step_lines[7];
    for (int bit = 5; bit >= 0; --bit) step_lines[5 - bit] = (relay >> bit) & 1 ? '1' : '0';
    step_lines[6] = '\0';
    std::snprintf(out, size, "[%s] %2d  %-8s  relay %02x  mute line %u  step lines %s", bar,
                  state.step, state.muted ? "muted" : "sound on", relay, (relay >> 6) & 1,
                  step_lines);
}

// One line on a terminal, redrawn in place. The terminal is put back as it
// was on every way out and while tessctl is stopped, and set again when it
// goes on.
class LiveLine {
  public:
    LiveLine() = default;
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;
    ~LiveLine() { finish(); }

    void show(const char* text) {
        std::snprintf(text_, sizeof text_, "%s", text);
        if (!started_) start();
        draw();
    }

    // The window changed: the line again, cut to the new width.
    void redraw() {
        if (started_) draw();
    }

    // Leaves the line where it is, the cursor below it and the terminal as
    // it was.
    void finish() {
        if (!started_) return;
        started_ = false;
        std::fputs("\033[?25h\n", stdout);
        std::fflush(stdout);
        if (echo_off_) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
        echo_off_ = false;
    }

    // After a stop (SIGSTOP too, which gives no warning, while a shell may
    // have set the terminal its own way): the terminal is set again and the
    // line drawn anew.
    void resume() {
        if (!had_line_) return;
        if (started_) {
            quiet_terminal();
        } else {
            start();
        }
        draw();
    }

  private:
    void start() {
        started_ = true;
        had_line_ = true;
        echo_off_ = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_) == 0;
        quiet_terminal();
    }

    void quiet_terminal() {
        // Keys typed meanwhile would garble the line.
        if (echo_off_) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            echo_off_ = tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet) == 0;
        }
        std::fputs("\033[?25l", stdout);  // no cursor blinking on the line
    }

    void draw() {
        char shown[sizeof text_];
        std::memcpy(shown, text_, sizeof shown);
        // A line longer than the terminal would wrap, and \r would then
        // redraw only its last part.
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            std::strlen(shown) >= size.ws_col) {
            shown[size.ws_col - 1] = '\0';
        }
        std::printf("\r%s\033[K", shown);
        std::fflush(stdout);
    }

    char text_[320] = {};
    bool started_ = false;
    bool had_line_ = false;
    bool echo_off_ = false;
    termios saved_{};
};

}  // namespace

int watch_state(const ControlSocket& socket) {
    const sigset_t wait_mask = take_signals();
    // A closed output is an end like the others, not a death by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    WatchStream stream(socket);
    const Deadline first_deadline = Deadline::after_ms(kReplySeconds * 1000LL);
    int rc = retry_while_backlog_full([&] { return stream.start(); }, first_deadline);
    if (rc == -EAGAIN) rc = -ETIMEDOUT;
    if (rc < 0) {
        report_exchange_failure(socket, stream.connect_failure(), rc);
        return 1;
    }

    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    LiveLine live;
    bool first = true;
    int output_error = 0;
    // On a terminal the line is redrawn; elsewhere each line is printed and
    // flushed as it comes.
    auto take = [&](const char* line, size_t length, bool cut) {
        char text[320];
        if (on_terminal) {
            describe(line, length, cut, text, sizeof text);
            live.show(text);
        } else {
            State state;
            if (!cut && parse_status(line, length, state)) {
                std::snprintf(text, sizeof text, "%s", line);
            } else {
                escape(line, length, cut, text, sizeof text);
            }
            if (std::printf("%s\n", text) < 0 || std::fflush(stdout) != 0) {
                output_error = errno;
                return false;
            }
        }
        first = false;
        return true;
    };

    for (;;) {
        if (quit_flag) {
            live.finish();
            act_by_default(SIGQUIT);
        }
        if (suspend_flag.exchange(false)) {
            live.finish();
            act_by_default(SIGTSTP);
            continued_flag = true;
        }
        if (continued_flag.exchange(false)) live.resume();
        if (resized_flag.exchange(false)) live.redraw();
        if (stop_flag) return 0;
        if (first && first_deadline.passed()) {
            report_exchange_failure(socket, stream.connect_failure(), -ETIMEDOUT);
            return 1;
        }

        // Standard output too: once its reader has gone (head -n 2), a pipe
        // shows an error at once, not at the next change's write.
        pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        timespec left{};
        const timespec* limit = nullptr;
        if (first) {
            const int ms = first_deadline.poll_ms();
            left = {ms / 1000, (ms % 1000) * 1000000L};
            limit = &left;
        }
        const int r = ppoll(fds, 2, limit, &wait_mask);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            live.finish();
            std::perror("Error: Reading");
            return 1;
        }
        if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return 0;
        if (r == 0 || fds[0].revents == 0) continue;

        const WatchStream::Drained d = stream.drain_lines(take);
        if (output_error != 0) {
            // The reader went between the wait and the write: the same end.
            if (output_error == EPIPE) return 0;
            live.finish();
            errno = output_error;
            std::perror("Error: Writing the output");
            return 1;
        }
        // A refusal comes without a line end.
        if (first && stream.partial() == "FAILURE") {
            std::fputs("Error: tessvold answered FAILURE to WATCH\n", stderr);
            return 1;
        }
        if (d == WatchStream::Drained::closed) {
            if (!first) return 0;
            // The stream ended or broke before its first line.
            live.finish();
            report_exchange_failure(socket, stream.connect_failure(), -ECONNRESET);
            return 1;
        }
    }
}
