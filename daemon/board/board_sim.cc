// The simulated board: everything it does is visible in one directory.
//   relay.log   one line "<ns> <bb>" per byte written to the relay expander
//   fail-setup, fail-write, fail-read, fail-isr   fault switches (exist = on)
//   isr         "<pin> <mode>" once the interrupt is registered
//   buttons     FIFO; each line is a port value in hex, one edge per line
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/backend.h"
#include "unique_fd.h"

namespace {

char sim_dir[PATH_MAX];
std::atomic<int> relay_fd{-1};
std::atomic<int> button_fd{-1};
std::atomic<int> port_value{0xff};

// Builds DIR/name into out; false when it would not fit.
bool sim_path(char (&out)[PATH_MAX], const char* name) {
    const int n = std::snprintf(out, sizeof out, "%s/%s", sim_dir, name);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

bool fault_on(const char* name) {
    char path[PATH_MAX];
    return sim_path(path, name) && access(path, F_OK) == 0;
}

int sim_setup(const char* dir) {
    sim_dir[0] = '\0';
    struct stat st;
    if (dir == nullptr || std::strlen(dir) >= sizeof sim_dir - 16 || stat(dir, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return errno = ENOENT, -1;
    }
    std::strcpy(sim_dir, dir);
    if (fault_on("fail-setup")) return errno = EIO, -1;
    return 0;
}

int sim_i2c_setup(int address) {
    char path[PATH_MAX];
    if (address == 0x21) {
        if (!sim_path(path, "relay.log")) return errno = ENAMETOOLONG, -1;
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) relay_fd = fd;
        return fd;
    }
    if (address == 0x20) {
        const int fd = open(sim_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) button_fd = fd;
        return fd;
    }
    return errno = ENXIO, -1;
}

int sim_i2c_read(int fd) {
    if (fd < 0 || fd != button_fd) return errno = EBADF, -1;
    if (fault_on("fail-read")) return errno = EIO, -1;
    return port_value.load();
}

int sim_i2c_write(int fd, int data) {
    if (fd < 0) return errno = EBADF, -1;
    if (fd == button_fd) return 0;
    if (fd != relay_fd) return errno = EBADF, -1;
    if (fault_on("fail-write")) return errno = EIO, -1;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[48];
    const int n = std::snprintf(line, sizeof line, "%llu %02x\n",
                                static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                    static_cast<unsigned long long>(now.tv_nsec),
                                static_cast<unsigned>(data) & 0xffU);
    // One write on an O_APPEND descriptor: a reader sees the line whole.
    return write(fd, line, static_cast<size_t>(n)) == n ? 0 : -1;
}

// Reads port values from the FIFO, one per line, and calls the handler once
// for each; never overlaps itself.
void edge_thread(int fifo, void (*function)()) {
    char line[64];
    size_t used = 0;
    for (;;) {
        const ssize_t n = read(fifo, line + used, sizeof line - 1 - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        used += static_cast<size_t>(n);
        char* start = line;
        char* newline;
        while ((newline = static_cast<char*>(std::memchr(start, '\n', used - (start - line))))) {
            *newline = '\0';
            char* endp;
            const unsigned long value = std::strtoul(start, &endp, 16);
            if (endp != start && value <= 0xff) {
                port_value = static_cast<int>(value);
                function();
            }
            start = newline + 1;
        }
        used -= static_cast<size_t>(start - line);
        std::memmove(line, start, used);
        if (used == sizeof line - 1) used = 0;  // an overlong line is dropped
    }
}

int sim_isr(int pin, int mode, void (*function)()) {
    if (sim_dir[0] == '\0') return errno = ENOENT, -1;  // DIR was missing at set-up
    if (fault_on("fail-isr")) return errno = EIO, -1;
    char path[PATH_MAX];
    if (!sim_path(path, "buttons")) return errno = ENAMETOOLONG, -1;
    if (mkfifo(path, 0666) != 0 && errno != EEXIST) return -1;
    // Read and write, so writers may come and go without end of file.
    unique_fd fifo(open(path, O_RDWR | O_CLOEXEC));
    if (!fifo) return -1;

    // Written once the FIFO is there: a test that sees DIR/isr may press.
    if (!sim_path(path, "isr")) return errno = ENAMETOOLONG, -1;
    FILE* isr = std::fopen(path, "we");
    if (isr == nullptr) return -1;
    std::fprintf(isr, "%d %d\n", pin, mode);
    std::fclose(isr);

    if (start_edge_thread(edge_thread, fifo.get(), function) != 0) return -1;
    fifo.release();  // the edge thread's for the life of the process
    return 0;
}

}  // namespace

const board_backend sim_board = {sim_setup, sim_i2c_setup, sim_i2c_read, sim_i2c_write, sim_isr};
