/* The floor for a button edge on the simulated board: read one port value
 * line from the FIFO and append "<CLOCK_MONOTONIC ns> <byte>" to LOG, as the
 * board's relay log does, with nothing in between.
 * Usage: ref_fifo FIFO LOG */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    mkfifo(argv[1], 0666);
    /* Read and write, so writers may come and go, as the board does. */
    int fifo = open(argv[1], O_RDWR | O_CLOEXEC);
    int log = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fifo < 0 || log < 0) return 1;
    char in[64];
    ssize_t got;
    while ((got = read(fifo, in, sizeof in - 1)) > 0) {
        in[got] = '\0';
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[48];
        int n = snprintf(
            line, sizeof line, "%llu %02lx\n",
            (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec,
            strtoul(in, NULL, 16) & 0xff);
        if (write(log, line, (size_t)n) != n) return 1;
    }
    return 0;
}
