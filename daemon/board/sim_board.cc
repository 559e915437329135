#include "board/sim_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool exists(const char* path) {
    return access(path, F_OK) == 0;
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
    buttons_.reset(open(dir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char log[PATH_MAX];
    path(log, "relay.log");
    relays_.reset(open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    return true;
}

int SimBoard::write_relays(uint8_t byte) {
    if (!relays_) return errno = EBADF, -1;
    if (exists(fail_write_)) return errno = EIO, -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[48];
    const int n = std::snprintf(line, sizeof line, "%llu %02x\n",
                                static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                    static_cast<unsigned long long>(now.tv_nsec),
                                static_cast<unsigned>(byte));
    // One write on an O_APPEND descriptor: a reader sees the line whole.
    return write(relays_.get(), line, static_cast<size_t>(n)) == n ? 0 : -1;
}

int SimBoard::read_buttons() {
    if (!buttons_) return errno = EBADF, -1;
    if (exists(fail_read_)) return errno = EIO, -1;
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

    used_ = 0;
    return watch.start(std::move(fifo), *this, handler);
}

void SimBoard::wake(int fd) {
    while (write(fd, "\n", 1) < 0 && errno == EINTR) {
    }
}

// Sets the port value of each whole line and calls the handler once for it.
bool SimBoard::read_edges(int fd, ButtonHandler& handler) {
    const ssize_t n = read(fd, line_ + used_, sizeof line_ - 1 - used_);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    used_ += static_cast<size_t>(n);
    char* start = line_;
    char* newline;
    while ((newline = static_cast<char*>(std::memchr(start, '\n', used_ - (start - line_))))) {
        *newline = '\0';
        char* end;
        const unsigned long value = std::strtoul(start, &end, 16);
        if (end != start && value <= 0xff) {
            port_ = static_cast<int>(value);
            handler.on_button_edge();
        }
        start = newline + 1;
    }
    used_ -= static_cast<size_t>(start - line_);
    std::memmove(line_, start, used_);
    if (used_ == sizeof line_ - 1) used_ = 0;  // an overlong line is dropped
    return true;
}
