/* The command a lircrc entry runs in the shell-command benchmark: appends
 * "<CLOCK_MONOTONIC ns> TAG" to LOG.
 * Usage: stamp LOG TAG */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int log = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    char line[160];
    int n = snprintf(
        line, sizeof line, "%llu %s\n",
        (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec, argv[2]);
    return log >= 0 && n > 0 && (size_t)n < sizeof line && write(log, line, (size_t)n) == n ? 0 : 1;
}
