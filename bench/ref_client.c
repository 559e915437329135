/* The floor for a one-shot client: connect, write, read, print.
 * Usage: ref_client SOCKET COMMAND */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    /* An equal length is refused too: strcpy also writes the terminating zero. */
    if (strlen(argv[1]) >= sizeof addr.sun_path) return 1;
    strcpy(addr.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 ||
        connect(fd, (struct sockaddr*)&addr,
                (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(argv[1]))) != 0)
        return 1;
    if (write(fd, argv[2], strlen(argv[2])) < 0) return 1;
    /* One byte more than the read below may fill, so a full 80-byte reply still ends in zero for
       puts. */
    char reply[81] = {0};
    /* End of stream without a reply gives 0 and counts as failure. */
    if (read(fd, reply, 80) <= 0) return 1;
    puts(reply);
    return 0;
}
