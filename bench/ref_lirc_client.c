/* The floor for a remote key: a liblirc_client program that appends
 * "<CLOCK_MONOTONIC ns> <key line>" to LOG as each key arrives, the same
 * clock the simulated board stamps relay bytes with. With "select" it first
 * waits in select on the connection, as an event loop must.
 * Usage: ref_lirc_client LOG [select]   (lircd from LIRC_SOCKET_PATH) */
#include <fcntl.h>
#include <lirc_client.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 1;
    const int wait_in_select = argc == 3 && strcmp(argv[2], "select") == 0;
    int log = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int fd = lirc_init("ref_lirc_client", 1);
    if (log < 0 || fd < 0) return 1;
    char* code;
    for (;;) {
        if (wait_in_select) {
            fd_set readfds;
            FD_ZERO(&readfds);
            FD_SET(fd, &readfds);
            if (select(fd + 1, &readfds, NULL, NULL, NULL) < 0) continue;
        }
        if (lirc_nextcode(&code) != 0) break;
        if (code == NULL) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[160];
        int n = snprintf(
            line, sizeof line, "%llu %s",
            (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec, code);
        if (n > 0 && (size_t)n < sizeof line && write(log, line, (size_t)n) != n) return 1;
        free(code);
    }
    lirc_deinit();
    return 0;
}
