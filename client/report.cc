#include "client/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void report_exchange_failure(const ControlSocket& socket, const ConnectFailure& failure, int err) {
    const int e = -err;
    if (failure.no_socket) {
        std::fprintf(stderr, "Error: Creating socket: %s\n", std::strerror(e));
    } else if (e == EPERM) {
        char text[256];
        std::fprintf(stderr, "Error: %s\n",
                     untrusted_server_text(socket, failure.server, text, sizeof text));
    } else if (e == ETIMEDOUT) {
        std::fprintf(stderr, "Error: No reply from tessvold within %d seconds\n", kReplySeconds);
    } else if (e == ECONNRESET || e == EPIPE) {
        // The daemon reads every request it takes and answers it: one that
        // ends a connection unanswered has no slot left for it.
        std::fprintf(stderr,
                     "Error: No reply from tessvold: the daemon at %s serves no more "
                     "clients\n",
                     socket.path());
    } else {
        std::fprintf(stderr, "Error: Connecting to %s: %s\n", socket.path(), std::strerror(e));
    }
}
