// tessvol-web: a page for phones and desktops, a JSON API and live event
// streams over HTTP, on tessvold's control socket.
#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/control_socket.h"
#include "web/config.h"
#include "web/daemon_link.h"
#include "web/http_server.h"

namespace {

std::atomic<bool> stop_requested{false};
// A signal handler may only touch a lock-free atomic: with a lock inside, a signal landing while
// the lock was held could deadlock.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    stop_requested.store(true);
}

void print_usage(const char* prog) {
    std::printf(
        "Usage: %s [options]\n"
        "\t-c FILE\tConfiguration file (default %s)\n"
        "\t-h\tDisplay usage summary\n"
        "\t--version\tDisplay version\n",
        prog, web::kDefaultConfig);
}

}  // namespace

int main(int argc, char** argv) {
    static const option long_options[] = {
        {"config", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    std::string config_path;
    // Long options map to their short letters, so --config FILE and -c FILE take the same case; -v
    // works too, though the usage text leaves it out.
    for (int c; (c = getopt_long(argc, argv, "c:hv", long_options, nullptr)) != -1;) {
        switch (c) {
            case 'c':
                config_path = optarg;
                break;
            case 'h':
                print_usage(argv[0]);
                return 0;
            case 'v':
                std::printf("tessvol-web %s\n", TESSVOL_VERSION);
                return 0;
            default:
                print_usage(argv[0]);
                return 1;
        }
    }
    // getopt_long leaves optind at the first operand, so a stray word such as "tessvol-web foo"
    // ends here with status 1.
    if (optind < argc) {
        std::fprintf(stderr, "tessvol-web: unexpected argument '%s'\n", argv[optind]);
        return 1;
    }

    web::Config config;
    // Without a file of its own it runs on the defaults: loopback alone.
    const bool named = !config_path.empty();
    // An empty name, as from -c "", counts as not named and also falls back to the default path.
    if (!named) config_path = web::kDefaultConfig;
    if (!web::load_config(config_path, named, config)) return 1;

    web::ServerSettings settings;
    settings.address = config.address;
    settings.loopback_only = config.loopback_only;
    settings.db_per_step = config.db_per_step;
    settings.max_connections = config.max_connections;
    // Beyond loopback anyone on the network reaches the page: changes then
    // need the token.
    if (!config.loopback_only && !web::load_token(config.token_file, settings.token)) return 1;

    ControlSocket socket;
    // An empty socket setting is passed as nullptr, not as an empty path.
    if (!socket.assign(config.socket.empty() ? nullptr : config.socket.c_str())) {
        std::fprintf(stderr, "tessvol-web: control socket path: %s\n", std::strerror(errno));
        return 1;
    }

    // The stop signals get through only in the loop's wait.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead
    // of killing the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, waiting_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    // Blocking comes before the server starts, since threads inherit the mask of their creator.
    // The previous mask lands in waiting_mask.
    pthread_sigmask(SIG_BLOCK, &blocked, &waiting_mask);
    // Both signals are removed even if the parent process had them blocked, so the wait can still
    // be interrupted.
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);

    web::DaemonControls controls(socket);
    web::HttpServer server(settings, controls);
    if (!server.start()) return 1;
    std::printf("tessvol-web: listening on port %u for %s%s\n", server.port(),
                config.listen.c_str(), settings.token.empty() ? "" : " (changes need the token)");
    // Stdout is fully buffered when it goes to a pipe or file; without the flush this line could
    // stay unseen while the server runs.
    std::fflush(stdout);

    web::serve(socket, server, stop_requested, waiting_mask);
    server.stop();
    return 0;
}
