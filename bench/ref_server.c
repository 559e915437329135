/* The floor for the control socket: the daemon's pselect loop (30 slots,
 * accept in one cycle, one read per ready client in a later one) with one
 * constant reply and no logic at all. With LOG, each request also appends
 * one "<ns> 00" line to it with a single write: the relay byte's floor on
 * the simulated board.
 * Usage: ref_server SOCKET [REPLY [LOG]] */
#define _GNU_SOURCE /* accept4 */
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { max_clients = 30, max_request = 1024 };

static volatile sig_atomic_t stop;
static void on_stop(int sig) {
    (void)sig;
    stop = 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SOCKET [REPLY]\n", argv[0]);
        return 1;
    }
    const char* reply = argc > 2 ? argv[2] : "SUCCESS";
    const size_t reply_len = strlen(reply);
    const int log = argc > 3 ? open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;

    /* As in the daemon, the stop signals get through only during the wait,
     * so one that comes just before it is not lost. */
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof addr.sun_path) return 1;
    strcpy(addr.sun_path, argv[1]);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(argv[1]);
    if (lfd < 0 ||
        bind(lfd, (struct sockaddr*)&addr,
             (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(argv[1]))) != 0) {
        perror("binding socket");
        return 1;
    }
    listen(lfd, 5);

    int client[max_clients] = {0};
    static char buffer[max_request + 1];
    while (!stop) {
        fd_set readfds;
        FD_ZERO(&readfds);
        FD_SET(lfd, &readfds);
        int highest = lfd;
        for (int i = 0; i < max_clients; i++) {
            if (client[i] > 0) {
                FD_SET(client[i], &readfds);
                if (client[i] > highest) highest = client[i];
            }
        }
        if (pselect(highest + 1, &readfds, NULL, NULL, NULL, &wait_mask) <= 0) continue;
        if (FD_ISSET(lfd, &readfds)) {
            int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
            int i = 0;
            while (fd >= 0 && i < max_clients && client[i] != 0) i++;
            if (fd >= 0 && i < max_clients)
                client[i] = fd;
            else if (fd >= 0)
                close(fd);
        }
        for (int i = 0; i < max_clients; i++) {
            if (client[i] <= 0 || !FD_ISSET(client[i], &readfds)) continue;
            ssize_t n = read(client[i], buffer, max_request);
            if (n <= 0) {
                close(client[i]);
                client[i] = 0;
                continue;
            }
            if (log >= 0) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                char line[32];
                int len = snprintf(line, sizeof line, "%llu 00\n",
                                   (unsigned long long)now.tv_sec * 1000000000ULL +
                                       (unsigned long long)now.tv_nsec);
                if (write(log, line, (size_t)len) != len) perror("log");
            }
            if (write(client[i], reply, reply_len) < 0) perror("ERROR: writing to socket");
        }
    }
    unlink(argv[1]);
    return 0;
}
