// Everything the daemon is told at start: the command line and the
// environment, read once in main and handed down from there.
#pragma once

#include <optional>

#include "board/board.h"
#include "common/control_socket.h"
#include "util/program.h"

struct Options {
    // The command line.
    bool detach = false;                                // -d
    bool with_lirc = true;                              // cleared by -l
    const char* lirc_name = kProgramName;               // -n, lircrc program name
    const char* lircd_config = "/etc/lirc/lircd.conf";  // -c
    const char* lircrc = nullptr;  // the argument; null: liblirc_client's default file

    // The environment: each path moved by its variable, unset or empty
    // meaning the default.
    const char* control_socket = kDefaultControlSocket;  // TESSVOLD_SOCKET
    const char* state_file = "/etc/davuv.conf";          // TESSVOLD_STATE_FILE
    const char* lircd_socket = "/var/run/lirc/lircd";    // LIRC_SOCKET_PATH
    BoardChoice board;                                   // TESSVOLD_BOARD, TESSVOLD_I2C_DEVICE
};

// The command line's options, or the exit status when there is nothing to
// run: -h and -v (0), a bad option or too many arguments (1). Values point
// into argv.
struct CommandLine {
    Options options;
    std::optional<int> exit_status;
};
CommandLine parse_command_line(int argc, char** argv);

// Turns relative path overrides (and the DIR of TESSVOLD_BOARD=sim:DIR)
// into absolute ones in the environment, before detaching moves the
// working directory; liblirc_client reads LIRC_SOCKET_PATH from there too.
// Reports a failure on standard error and returns false.
bool make_paths_absolute();

// Fills the environment's part of options.
void read_environment(Options& options);

// Both socket paths fit a Unix address; otherwise the first one that does
// not is reported on standard error.
bool socket_paths_fit(const Options& options);
