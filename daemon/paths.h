// The daemon's three paths: fixed defaults, each movable by an environment
// variable (unset or empty means the default).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

const char* control_socket_path();  // TESSVOLD_SOCKET, default /tmp/tess
const char* state_file_path();      // TESSVOLD_STATE_FILE, default /etc/davuv.conf
const char* lircd_socket_path();    // LIRC_SOCKET_PATH, default /var/run/lirc/lircd

// Fills a Unix address for path. The length is the family field plus the
// path without its zero (11 for /tmp/tess). A path that does not fit the
// path field with its zero is refused (false, errno ENAMETOOLONG), never cut.
bool make_unix_address(const char* path, sockaddr_un& addr, socklen_t& len);

// Checks every socket path at start-up; reports the first one that is too
// long on standard error and returns false.
bool check_socket_paths();

// Turns relative path overrides (and the DIR of TESSVOLD_BOARD=sim:DIR)
// into absolute ones in the environment, before a change of working
// directory; liblirc_client reads LIRC_SOCKET_PATH from there too. Reports
// a failure on standard error and returns false.
bool make_paths_absolute();
