/* The reference for an input event's figure: a bare libevdev reader of one
 * device that writes one line per key or relative event, "<ns> <code>
 * <value>", with one write on an O_APPEND descriptor, as the simulated
 * board writes a relay byte. Its first line, "0 ready", says the device is
 * open.
 *   ref_evdev DEVICE LOG */
#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ref_evdev DEVICE LOG\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int log = open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct libevdev* dev = NULL;
    if (fd < 0 || log < 0 || libevdev_new_from_fd(fd, &dev) < 0) {
        perror("ref_evdev");
        return 1;
    }
    if (write(log, "0 ready\n", 8) != 8) return 1;
    for (;;) {
        struct input_event ev;
        const int rc =
            libevdev_next_event(dev, LIBEVDEV_READ_FLAG_NORMAL | LIBEVDEV_READ_FLAG_BLOCKING, &ev);
        if (rc == -EAGAIN) continue;
        if (rc < 0) return 0; /* the device is gone */
        if (ev.type != EV_KEY && ev.type != EV_REL) continue;
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        char line[64];
        const int n = snprintf(line, sizeof line, "%lld %u %d\n",
                               (long long)t.tv_sec * 1000000000LL + t.tv_nsec, ev.code, ev.value);
        if (write(log, line, (size_t)n) != n) return 1;
    }
}
