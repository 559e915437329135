// tessvold: reads the command line and the environment once, builds the
// daemon's parts, hands each what it needs and runs the event loop. The
// order of start-up and shut-down below is the daemon's behaviour: keep it.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/backends.h"
#include "board/edge_watch.h"
#include "control/control_server.h"
#include "core/attenuator.h"
#include "core/state_file.h"
#include "core/state_saver.h"
#include "detach.h"
#include "input/input_devices.h"
#include "lirc/key_simulator.h"
#include "lirc/lirc_input.h"
#include "lirc/lirc_source.h"
#include "loop/event_loop.h"
#include "loop/signals.h"
#include "options.h"
#include "panel/panel.h"
#include "settings.h"

// The user's name, or its number when it has none.
static std::string user_name(uid_t uid) {
    passwd entry;
    passwd* found = nullptr;
    char text[1024];
    if (getpwuid_r(uid, &entry, text, sizeof text, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

int main(int argc, char** argv) {
    CommandLine command_line = parse_command_line(argc, argv);
    if (command_line.exit_status) return *command_line.exit_status;
    Options& options = command_line.options;
    // Detaching moves the working directory to "/".
    if (options.detach && !make_paths_absolute()) return 1;
    read_environment(options);
    if (!socket_paths_fit(options)) return 1;
    Settings settings;
    if (!read_settings(settings)) return 1;

    // Before the board, the socket or the state file: a second daemon must
    // not change the relays or the step behind a running one's back.
    const SocketProbe probe = control_socket_user(options.control_socket);
    switch (probe.user) {
        case SocketUser::nobody:
            break;
        case SocketUser::daemon:
            std::fprintf(stderr, "A daemon already serves the control socket %s\n",
                         options.control_socket);
            return 1;
        case SocketUser::impostor: {
            // Clients would take its replies for the daemon's. Taken before
            // the board: a path this user may not take (another user's in
            // a sticky directory) stops the daemon with nothing touched.
            const std::string user = user_name(probe.uid);
            std::fprintf(stderr,
                         "The control socket %s is served by user %s, not by a daemon: taking "
                         "it over\n",
                         options.control_socket, user.c_str());
            if (unlink(options.control_socket) != 0 && errno != ENOENT) {
                std::fprintf(stderr, "Cannot take the control socket %s from user %s: %s\n",
                             options.control_socket, user.c_str(), std::strerror(errno));
                return 1;
            }
            break;
        }
        case SocketUser::unknown:
            std::fprintf(stderr, "Cannot tell whether a daemon serves the control socket %s: %s\n",
                         options.control_socket, std::strerror(probe.error));
            return 1;
        case SocketUser::unusable:
            std::fprintf(stderr, "Cannot serve the control socket %s: %s\n", options.control_socket,
                         std::strerror(probe.error));
            return 1;
    }

    // From here on a stop signal ends the daemon at once, cleanly, in
    // whichever step of start-up it comes: each step that waits gives up
    // when it breaks the wait, and the checks below end the start-up.
    const sigset_t start_mask = catch_stop_signals();
    // What start-up's own waits let through: the stop signals.
    sigset_t wait_mask = start_mask;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigdelset(&wait_mask, sig);

    // The board, the attenuator on it and the control socket. A board that
    // cannot be set up leaves the daemon running without a socket, and
    // without reading the state file: its step is not the user's, so it
    // never stores one either. Every exit from here on removes the socket
    // file this daemon made (the server's destructor).
    BoardStorage board_storage;
    Board& board = open_board(options.board, board_storage);
    Attenuator attenuator(board, settings.max_step);
    const StateFile state_file(options.state_file);
    EventLoop loop;
    ControlServer server(loop, attenuator);
    const bool board_ready = board.set_up();
    int stored_step = attenuator.step();
    if (!board_ready) {
        std::fputs("Error: Unable to setup wiringPi\n", stderr);
    } else {
        stored_step = state_file.load_step();
        state_file.remove_leftovers();
        attenuator.start({start_step(settings, stored_step), settings.start_muted});
        server.listen(options.control_socket, settings.socket_group);
    }
    if (!board_ready || !server.listening()) {
        std::fputs("Failed to Initialize the Hardware Relays volume control\n", stderr);
    }
    // Clients would wait on a path nobody serves.
    if (board_ready && !server.listening()) {
        std::fprintf(stderr, "Cannot serve the control socket %s: stopping\n",
                     options.control_socket);
        return 1;
    }

    // LIRC: the client connection, the remotes for key simulation and its
    // own connection, the lircrc.
    LircInput lirc(attenuator, options.lirc_name, options.lircd_socket, start_mask);
    KeySimulator keys(options.lircd_socket);
    Panel panel(board, attenuator);
    // The shut-down below, for a stop before the loop.
    const auto stop_now = [&] {
        lirc.release();
        server.close();
        server.remove_file();
        if (board_ready) state_file.store_step(attenuator.step());
        return 0;
    };
    if (stop_requested()) return stop_now();
    if (options.with_lirc) {
        // An empty override means the default path, but liblirc_client
        // would take it literally.
        const char* lircd_variable = std::getenv("LIRC_SOCKET_PATH");
        if (lircd_variable != nullptr && lircd_variable[0] == '\0') unsetenv("LIRC_SOCKET_PATH");
        // Each step is bounded, and a stop signal ends it and the daemon.
        const StartupWait wait{wait_mask, stop_requested};
        if (!lirc.connect(wait) || !keys.load_remotes(options.lircd_config, wait)) {
            return stop_requested() ? stop_now() : 1;
        }
        // Without lircd the daemon still starts; each press connects anew.
        keys.connect();
        if (stop_requested()) return stop_now();
        if (!lirc.read_lircrc(options.lircrc, wait)) return stop_requested() ? stop_now() : 1;
        panel.use_lirc(lirc.lircrc(), options.lirc_name, keys);
    }

    // Knobs and volume keys: with or without LIRC. Taken before detaching,
    // so that what is refused is told where the daemon was started.
    InputDevices inputs(loop, attenuator, std::move(settings.inputs));
    inputs.start();

    // Blocked before any thread is made, so that none takes a stop signal
    // the loop would not see; one that came meanwhile is pending, and
    // detaching hands it on.
    block_loop_signals();
    if (stop_requested()) return stop_now();

    // Output still buffered would be written twice, by both processes.
    std::fflush(stdout);
    if (options.detach && detach() != 0) {
        const int err = errno;
        std::fprintf(stderr, "%s: can't daemonize\n", kProgramName);
        errno = err;
        std::perror(kProgramName);
        lirc.release();
        server.close();
        server.remove_file();
        return 1;
    }

    loop.take_signals(loop_signal_fd());

    // The saver holds the step the state file has now; the relays may show
    // less (the start settings).
    const bool store_step = board_ready;
    StateSaver saver(state_file, stored_step);
    if (store_step) {
        attenuator.add_listener(saver);
        saver.start();
    }

    // Threads after detaching, which only the calling thread survives.
    if (options.with_lirc && !keys.start()) {
        std::perror("tessvold: key simulation");
        return 1;
    }
    EdgeWatch edges;
    if (!board.watch_buttons(panel, edges)) {
        std::fputs("Error: Unable to initialize ISR\n", stderr);
        return 1;
    }

    LircSource lirc_source(loop, lirc);
    if (options.with_lirc) lirc_source.start();
    loop.run();

    // No press begins from here on; one in progress ends first.
    edges.stop();
    keys.stop();
    saver.stop();
    lirc.release();
    server.close();
    server.remove_file();
    if (store_step) state_file.store_step(attenuator.step());
    return lirc.failed() ? 1 : 0;
}
