// tessvol-mqtt: the attenuator on an MQTT broker, for home automation.
#include <getopt.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/control_socket.h"
#include "common/unique_fd.h"
#include "mqtt/bridge.h"
#include "mqtt/bridge_config.h"

namespace {

constexpr char kProgram[] = "tessvol-mqtt";

void usage(const char* argv0) {
    std::printf(
        "Usage: %s [options]\n"
        "Publishes the attenuator's step and mute on an MQTT broker and takes commands from it.\n"
        "  -c, --config FILE   the configuration file (default %s)\n"
        "  -h, --help          this text\n"
        "  -v, --version       the version\n",
        argv0, kDefaultConfigPath);
}

}  // namespace

int main(int argc, char** argv) {
    const char* config_path = kDefaultConfigPath;
    static const option kOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "c:hv", kOptions, nullptr)) != -1;) {
        switch (c) {
            case 'c':
                config_path = optarg;
                break;
            case 'h':
                usage(argv[0]);
                return 0;
            case 'v':
                std::printf("%s %s\n", kProgram, TESSVOL_VERSION);
                return 0;
            default:
                usage(argv[0]);
                return 1;
        }
    }
    // getopt_long moves operands behind the options, so whatever is left from optind on is a stray
    // argument; it stops the start rather than being ignored.
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument %s\n", kProgram, argv[optind]);
        return 1;
    }

    char host[256] = {};
    // The last byte is left out and stays zero, because gethostname need not terminate a name it
    // cuts. On failure load_config gets an empty host name.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    BridgeConfig config;
    std::string error;
    if (!load_config(config_path, host, config, error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }
    // An unreadable file is reported here with the reason from errno, before the bridge is
    // created. An empty cafile skips the test.
    if (!config.cafile.empty() && access(config.cafile.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "%s: cafile %s: %s\n", kProgram, config.cafile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    ControlSocket socket;
    // An empty setting is passed as a null pointer, not as an empty path, and the message then
    // says just "path".
    if (!socket.assign(config.socket.empty() ? nullptr : config.socket.c_str())) {
        std::fprintf(stderr, "%s: control socket %s: %s\n", kProgram,
                     config.socket.empty() ? "path" : config.socket.c_str(), std::strerror(errno));
        return 1;
    }

    // The stop signals are read from a descriptor in the loop's own poll:
    // no handler, and no window between a check and the wait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The signals must be blocked before they are read through signalfd, or their default action
    // would still end the process. Threads started later inherit this mask, so none of them takes
    // the signal instead.
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const unique_fd signals(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) {
        std::fprintf(stderr, "%s: signalfd: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    // A write to a broker or daemon that went away fails instead.
    signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    int status;
    {
        // The inner block ends the bridge's life before mosquitto_lib_cleanup, so its destructor
        // still runs with the library set up. The result of run becomes the exit status.
        Bridge bridge(config, socket, TESSVOL_VERSION);
        status = bridge.run(signals.get());
    }
    mosquitto_lib_cleanup();
    return status;
}
