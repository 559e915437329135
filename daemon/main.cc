// tessvold: reads the command line and the environment once, builds the
// daemon's parts, hands each what it needs and runs the event loop. The
// order of start-up and shut-down below is the daemon's behaviour: keep it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/backends.h"
#include "board/edge_watch.h"
#include "control/control_server.h"
#include "core/attenuator.h"
#include "core/state_file.h"
#include "core/state_saver.h"
#include "detach.h"
#include "event_loop.h"
#include "lirc/key_simulator.h"
#include "lirc/lirc_input.h"
#include "options.h"
#include "panel/panel.h"
#include "settings.h"
#include "signals.h"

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
    int probe_error = 0;
    switch (control_socket_user(options.control_socket, probe_error)) {
        case SocketUser::nobody:
            break;
        case SocketUser::daemon:
            std::fprintf(stderr, "A daemon already serves the control socket %s\n",
                         options.control_socket);
            return 1;
        case SocketUser::unknown:
            std::fprintf(stderr, "Cannot tell whether a daemon serves the control socket %s: %s\n",
                         options.control_socket, std::strerror(probe_error));
            return 1;
    }

    const sigset_t wait_mask = take_loop_signals();

    // The board, the attenuator on it and the control socket. A board that
    // cannot be set up leaves the daemon running without a socket, and
    // without reading the state file: its step is not the user's, so it
    // never stores one either. Every exit from here on removes the socket
    // file this daemon made (the server's destructor).
    BoardStorage board_storage;
    Board& board = open_board(options.board, board_storage);
    Attenuator attenuator(board, settings.max_step);
    const StateFile state_file(options.state_file);
    ControlServer server(attenuator);
    const bool board_ready = board.set_up();
    int stored_step = attenuator.step();
    if (!board_ready) {
        std::fputs("Error: Unable to setup wiringPi\n", stderr);
    } else {
        stored_step = state_file.load_step();
        attenuator.start({start_step(settings, stored_step), settings.start_muted});
        server.listen(options.control_socket, settings.socket_group);
    }
    if (!board_ready || !server.listening()) {
        std::fputs("Failed to Initialize the Hardware Relays volume control\n", stderr);
    }

    // LIRC: the client connection, the remotes for key simulation and its
    // own connection, the lircrc.
    LircInput lirc(attenuator, options.lirc_name, options.lircd_socket, wait_mask);
    KeySimulator keys(options.lircd_socket);
    Panel panel(board, attenuator);
    if (options.with_lirc) {
        // An empty override means the default path, but liblirc_client
        // would take it literally.
        const char* lircd_variable = std::getenv("LIRC_SOCKET_PATH");
        if (lircd_variable != nullptr && lircd_variable[0] == '\0') unsetenv("LIRC_SOCKET_PATH");
        if (!lirc.connect()) return 1;
        if (!keys.load_remotes(options.lircd_config)) return 1;
        // Without lircd the daemon still starts; the next press connects.
        keys.connect();
        if (!lirc.read_lircrc(options.lircrc)) return 1;
        panel.use_lirc(lirc.lircrc(), options.lirc_name, keys);
    }

    // Output still buffered would be written twice, by both processes.
    std::fflush(stdout);
    if (options.detach && detach() != 0) {
        const int err = errno;
        std::fprintf(stderr, "%s: can't daemonize\n", kProgramName);
        errno = err;
        std::perror(kProgramName);
        lirc.release();
        keys.close();
        server.close();
        server.remove_file();
        return 1;
    }

    // The saver holds the step the state file has now; the relays may show
    // less (the start settings).
    const bool store_step = board_ready;
    StateSaver saver(state_file, stored_step);
    if (store_step) {
        attenuator.add_listener(saver);
        saver.start();
    }

    EdgeWatch edges;
    if (!board.watch_buttons(panel, edges)) {
        std::fputs("Error: Unable to initialize ISR\n", stderr);
        return 1;
    }

    run_event_loop(server, options.with_lirc ? &lirc : nullptr, wait_mask);

    // No press begins from here on; one in progress ends first.
    edges.stop();
    saver.stop();
    lirc.release();
    keys.close();
    server.close();
    server.remove_file();
    if (store_step) state_file.store_step(attenuator.step());
    return lirc.failed() ? 1 : 0;
}
