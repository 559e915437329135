// tessctl: sends one command to tessvold's control socket and prints the
// reply, or (-w) shows the state as it changes.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/watch.h"
#include "common/unix_address.h"

namespace {

constexpr size_t kMessageSize = 82;
constexpr size_t kMaxCommand = kMessageSize - 1;
// Reading 80, not 81 or 82, leaves at least two zero bytes after the reply.
constexpr size_t kMaxReply = 80;
// A daemon that is stopped or hung must not hold a script for ever; one
// that works answers in milliseconds.
constexpr int kReplySeconds = 5;

void print_usage(const char* prog) {
    std::printf(
        "Usage: %s [options]\n"
        "\t-h\tDisplay usage summary\n"
        "\t-c\tCommand to execute\n"
        "\t-w\tWatch volume and mute, a line per change\n"
        "\t--version\tDisplay version\n"
        "\tCommands:\n"
        "\t\tGET_VOLUME\t\tGet volume\n"
        "\t\tSET_VOLUME=[value]\tSet volume. value = 0 to 63\n"
        "\t\tGET_MUTE\t\tGet mute status\n"
        "\t\tSET_MUTE=[value]\tSet mute. value = 0/1 (0=unmute 1=mute)\n"
        "\t\tSET_STEP=[value]\tSet volume, mute as it is. value = 0 to 63\n"
        "\t\tVOLUME_UP\t\tVolume one step up\n"
        "\t\tVOLUME_DOWN\t\tVolume one step down\n"
        "\t\tTOGGLE_MUTE\t\tToggle mute\n"
        "\t\tGET_STATUS\t\tGet volume and mute status\n"
        "\t\tGET_MAX_STEP\t\tGet the largest volume allowed\n"
        "\t\tWATCH\t\t\tGet them, then again after each change\n",
        prog);
}

[[noreturn]] void error(const char* msg) {
    std::perror(msg);
    std::exit(1);
}

[[noreturn]] void no_reply_in_time() {
    std::fprintf(stderr, "Error: No reply from tessvold within %d seconds\n", kReplySeconds);
    std::exit(1);
}

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char* socket_path() {
    const char* path = std::getenv("TESSVOLD_SOCKET");
    return (path != nullptr && path[0] != '\0') ? path : "/tmp/tess";
}

}  // namespace

int main(int argc, char** argv) {
    const char* command = nullptr;
    bool watch = false;
    int c;
    // --version alone has no short letter.
    constexpr int kVersion = 256;
    static const option long_options[] = {{"version", no_argument, nullptr, kVersion},
                                          {nullptr, 0, nullptr, 0}};
    while ((c = getopt_long(argc, argv, "hc:w", long_options, nullptr)) != -1) {
        switch (c) {
            case 'c':
                command = optarg;
                break;
            case 'w':
                watch = true;
                break;
            case kVersion:
                std::printf("tessctl %s\n", TESSVOL_VERSION);
                return 0;
            default:  // -h, an unknown option, -c without a value
                print_usage(argv[0]);
                return 1;
        }
    }
    if (optind <= 1) {
        print_usage(argv[0]);
        return 1;
    }
    if (argc - optind >= 2) {
        std::fputs("Too many arguments\n", stderr);
        return 1;
    }
    if (watch && command != nullptr) {
        std::fputs("Error: -c and -w cannot be used together\n", stderr);
        return 1;
    }
    if (!watch && command == nullptr) {
        print_usage(argv[0]);
        return 1;
    }
    const size_t command_len = watch ? 0 : std::strlen(command);
    // An empty command would get no reply, so the client would wait for ever.
    if (!watch && command_len == 0) {
        std::fputs("Error: Empty command\n", stderr);
        return 1;
    }
    if (command_len > kMaxCommand) {
        std::fprintf(stderr, "Error: Command longer than %zu characters\n", kMaxCommand);
        return 1;
    }

    UnixAddress address;
    const char* path = socket_path();
    if (!address.assign(path)) {
        std::fprintf(stderr, "Error: Socket path too long (at most %zu bytes): %s\n",
                     UnixAddress::kMaxPath, path);
        return 1;
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error("Error: Creating socket");
    // One limit for the whole exchange. It bounds connect as well: a daemon
    // that has stopped accepting leaves its backlog full, and connect waits.
    const long long deadline = monotonic_ms() + kReplySeconds * 1000LL;
    const timeval send_limit{kReplySeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (connect(fd, address.get(), address.size()) != 0) {
        if (errno == EAGAIN) no_reply_in_time();
        error("Error: Connecting");
    }
    // The first line within the time any reply is given; the rest may take
    // as long as they take.
    if (watch) return watch_state(fd, kReplySeconds);

    char message[kMessageSize] = {};
    std::memcpy(message, command, command_len);
    const ssize_t sent = send(fd, message, command_len, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(command_len)) {
        if (sent < 0 && errno == EAGAIN) no_reply_in_time();
        error("Error: Writing");
    }

    std::memset(message, 0, sizeof message);
    for (;;) {
        const long long left = deadline - monotonic_ms();
        if (left <= 0) no_reply_in_time();
        pollfd readable{fd, POLLIN, 0};
        const int r = poll(&readable, 1, static_cast<int>(left));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) error("Error: Reading");
    }
    ssize_t n;
    do {
        n = read(fd, message, kMaxReply);
    } while (n < 0 && errno == EINTR);
    if (n < 0) error("Error: Reading");
    if (n == 0) {
        std::fputs("Error: No reply from tessvold\n", stderr);
        return 1;
    }
    std::puts(message);
    close(fd);
    return std::strcmp(message, "FAILURE") == 0 ? 1 : 0;
}
