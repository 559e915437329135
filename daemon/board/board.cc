#include "board/board.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/backend.h"

namespace {

const board_backend* backend = nullptr;
// The interrupt does not depend on the expanders: a daemon whose board
// set-up failed still registers it and runs on.
const board_backend* isr_backend = nullptr;

int use_backend(const board_backend& chosen, const char* arg) {
    isr_backend = &chosen;
    const int result = chosen.setup(arg);
    if (result >= 0) backend = &chosen;
    return result;
}

struct edge_start {
    void (*body)(int, void (*)());
    int fd;
    void (*function)();
};

void* run_edge_thread(void* arg) {
    const edge_start start = *static_cast<edge_start*>(arg);
    std::free(arg);
    start.body(start.fd, start.function);
    return nullptr;
}

}  // namespace

// pthread rather than std::thread: the daemon's few threads need none of
// libstdc++'s, which would cost resident pages of its own.
int start_edge_thread(void (*body)(int fd, void (*function)()), int fd, void (*function)()) {
    auto* start = static_cast<edge_start*>(std::malloc(sizeof(edge_start)));
    if (start == nullptr) return errno = ENOMEM, -1;
    *start = {body, fd, function};
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, run_edge_thread, start);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        std::free(start);
        return errno = rc, -1;
    }
    pthread_detach(thread);
    return 0;
}

int wiringPiSetup() {
    const char* choice = std::getenv("TESSVOLD_BOARD");
    if (choice == nullptr || choice[0] == '\0' || std::strcmp(choice, "linux") == 0) {
        return use_backend(linux_board, nullptr);
    }
    if (std::strncmp(choice, "sim:", 4) == 0) {
        return use_backend(sim_board, choice + 4);
    }
    std::fprintf(stderr, "Unknown board backend TESSVOLD_BOARD=%s (linux or sim:DIR)\n", choice);
    return -1;
}

// Before a successful set-up every access fails, like a handle that is not open.
int wiringPiI2CSetup(int devId) {
    if (backend == nullptr) return errno = ENODEV, -1;
    return backend->i2c_setup(devId);
}

int wiringPiI2CRead(int fd) {
    if (backend == nullptr) return errno = EBADF, -1;
    return backend->i2c_read(fd);
}

int wiringPiI2CWrite(int fd, int data) {
    if (backend == nullptr) return errno = EBADF, -1;
    return backend->i2c_write(fd, data);
}

int wiringPiISR(int pin, int mode, void (*function)()) {
    if (isr_backend == nullptr) return errno = ENODEV, -1;
    return isr_backend->isr(pin, mode, function);
}
