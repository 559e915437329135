#include "client/watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kMaxStep = 63;
constexpr int kBarCells = 21;  // three steps a cell
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) {
    stop_flag = true;
}

// The stop signals are blocked but inside the wait, so one that comes
// after the test of the flag still ends the wait. Returns the mask to wait
// with.
sigset_t take_stop_signals() {
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    for (const int sig : kStopSignals) sigaddset(&stop_signals, sig);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    for (const int sig : kStopSignals) {
        sigaction(sig, &action, nullptr);
        sigdelset(&wait_mask, sig);
    }
    return wait_mask;
}

bool parse_state(const char* line, int& step, int& muted) {
    char end = 0;
    return std::sscanf(line, "%d %d%c", &step, &muted, &end) == 2 && step >= 0 &&
           step <= kMaxStep && (muted == 0 || muted == 1);
}

// One line on a terminal, redrawn in place; the terminal is put back as it
// was at the end.
class LiveLine {
  public:
    LiveLine() = default;
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;
    ~LiveLine() { finish(); }

    void show(const char* state_line) {
        if (!started_) start();
        char text[128];
        int step = 0, muted = 0;
        if (parse_state(state_line, step, muted)) {
            // As the board sees it: bits 0-5 the step inverted, bit 6 set
            // while the sound is on, bit 7 always set.
            const int relay = (muted != 0 ? 0xBF : 0xFF) - step;
            char bar[kBarCells + 1];
            const int filled = (step * kBarCells + kMaxStep / 2) / kMaxStep;
            for (int i = 0; i < kBarCells; ++i) bar[i] = i < filled ? '#' : '-';
            bar[kBarCells] = '\0';
            char step_lines[7];
            for (int bit = 5; bit >= 0; --bit) step_lines[5 - bit] = (relay >> bit) & 1 ? '1' : '0';
            step_lines[6] = '\0';
            std::snprintf(text, sizeof text,
                          "[%s] %2d  %-8s  relay %02x  mute line %d  step lines %s", bar, step,
                          muted != 0 ? "muted" : "sound on", relay, (relay >> 6) & 1, step_lines);
        } else {
            std::snprintf(text, sizeof text, "%s", state_line);
        }
        // A line longer than the terminal would wrap, and \r would then
        // redraw only its last part.
        winsize size{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            std::strlen(text) >= size.ws_col) {
            text[size.ws_col - 1] = '\0';
        }
        std::printf("\r%s\033[K", text);
        std::fflush(stdout);
    }

    void finish() {
        if (!started_) return;
        started_ = false;
        std::fputs("\033[?25h\n", stdout);  // the cursor back, below the line
        std::fflush(stdout);
        if (echo_off_) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }

  private:
    void start() {
        started_ = true;
        // Keys typed meanwhile would garble the line.
        if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            echo_off_ = tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet) == 0;
        }
        std::fputs("\033[?25l", stdout);  // no cursor blinking on the line
    }

    bool started_ = false;
    bool echo_off_ = false;
    termios saved_{};
};

timespec monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The time from now until deadline; false once it has come.
bool time_left(const timespec& deadline, timespec& left) {
    const timespec now = monotonic_now();
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0);
}

}  // namespace

int watch_state(int fd, int reply_seconds) {
    const sigset_t wait_mask = take_stop_signals();
    constexpr char kWatch[] = "WATCH";
    if (send(fd, kWatch, sizeof kWatch - 1, MSG_NOSIGNAL) != sizeof kWatch - 1) {
        std::perror("Error: Writing");
        return 1;
    }

    const bool on_terminal = isatty(STDOUT_FILENO) == 1;
    LiveLine live;
    timespec deadline = monotonic_now();
    deadline.tv_sec += reply_seconds;
    bool first = true;
    char line[64];  // "63 1" is all a line holds; longer ones are skipped
    size_t used = 0;
    bool overlong = false;
    while (!stop_flag) {
        timespec left{};
        if (first && !time_left(deadline, left)) {
            std::fprintf(stderr, "Error: No reply from tessvold within %d seconds\n",
                         reply_seconds);
            return 1;
        }
        pollfd readable{fd, POLLIN, 0};
        const int r = ppoll(&readable, 1, first ? &left : nullptr, &wait_mask);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            live.finish();
            std::perror("Error: Reading");
            return 1;
        }
        if (r == 0) continue;

        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            live.finish();
            std::perror("Error: Reading");
            return 1;
        }
        if (n == 0) {
            if (!first) return 0;
            std::fputs("Error: No reply from tessvold\n", stderr);
            return 1;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (used < sizeof line - 1) {
                    line[used++] = buffer[i];
                } else {
                    overlong = true;
                }
                continue;
            }
            line[used] = '\0';
            if (!overlong && on_terminal) {
                live.show(line);
            } else if (!overlong && (std::printf("%s\n", line) < 0 || std::fflush(stdout) != 0)) {
                std::perror("Error: Writing the output");
                return 1;
            }
            first = false;
            used = 0;
            overlong = false;
        }
        // A refusal comes without a line end.
        if (first && used == 7 && std::memcmp(line, "FAILURE", 7) == 0) {
            std::fputs("Error: tessvold answered FAILURE to WATCH\n", stderr);
            return 1;
        }
    }
    return 0;
}
