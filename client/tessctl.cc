// tessctl: sends one command to tessvold's control socket and prints the
// reply, or (-w) shows the state as it changes.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/report.h"
#include "client/watch.h"
#include "common/clock.h"
#include "common/control_socket.h"
#include "common/request_connection.h"

namespace {

constexpr size_t kMessageSize = 82;
constexpr size_t kMaxCommand = kMessageSize - 1;
// Reading 80, not 81 or 82, leaves at least two zero bytes after the reply.
constexpr size_t kMaxReply = 80;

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

    ControlSocket socket;
    if (!socket.assign()) {
        std::fprintf(stderr, "Error: Socket path too long (at most %zu bytes): %s\n",
                     UnixAddress::kMaxPath, control_socket_path());
        return 1;
    }
    // The first line within the time any reply is given; the rest may take
    // as long as they take.
    if (watch) return watch_state(socket);

    // One limit for the whole exchange. It bounds connect as well: a daemon
    // that has stopped accepting leaves its backlog full.
    RequestConnection connection(socket);
    char message[kMessageSize] = {};
    const ssize_t n = connection.request(command, message, kMaxReply + 1,
                                         Deadline::after_ms(kReplySeconds * 1000LL));
    if (n < 0) {
        report_exchange_failure(socket, connection.connect_failure(), static_cast<int>(n));
        return 1;
    }
    // WATCH's line comes with its line end: no blank line after it.
    size_t shown = std::strlen(message);
    if (shown > 0 && message[shown - 1] == '\n') message[--shown] = '\0';
    std::puts(message);
    return std::strcmp(message, "FAILURE") == 0 ? 1 : 0;
}
