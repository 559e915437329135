/* LD_PRELOAD shim: makes every fsync and fdatasync take SLOW_FSYNC_MS
 * (default 100) longer, as an SD card's can, and appends
 * "<begin ns> <end ns>" (CLOCK_MONOTONIC) for each to SLOW_FSYNC_LOG, so that
 * a benchmark can tell what else was waiting meanwhile. */
#define _GNU_SOURCE /* RTLD_NEXT */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static long slow_ms = 100;
static int log_fd = -1;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

__attribute__((constructor)) static void set_up(void) {
    /* POSIX's way to take a function from dlsym without a cast ISO C forbids. */
    *(void**)&real_fsync = dlsym(RTLD_NEXT, "fsync");
    *(void**)&real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
    const char* ms = getenv("SLOW_FSYNC_MS");
    if (ms != NULL) slow_ms = atol(ms);
    const char* log = getenv("SLOW_FSYNC_LOG");
    if (log != NULL) log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int slowed(int (*real)(int), int fd) {
    const long long begin = now_ns();
    struct timespec pause = {slow_ms / 1000, (slow_ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) != 0) {
    }
    const int result = real(fd);
    if (log_fd >= 0) {
        char line[48];
        const int n = snprintf(line, sizeof line, "%lld %lld\n", begin, now_ns());
        if (write(log_fd, line, (size_t)n) != n) perror("SLOW_FSYNC_LOG");
    }
    return result;
}

int fsync(int fd) {
    return slowed(real_fsync, fd);
}

int fdatasync(int fd) {
    return slowed(real_fdatasync, fd);
}
