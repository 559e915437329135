// tessctl -w: sends WATCH and shows each "<step> <mute>" line the daemon
// sends: as it comes when standard output is no terminal, or as one line
// redrawn in place on a terminal. Lines that are no state are shown with
// their control characters escaped, never raw.
#pragma once

#include "common/control_socket.h"

// The first line must come within kReplySeconds, the others may take any
// time. Returns the exit status: 0 when the daemon closes the stream, a
// stop signal (SIGINT, SIGTERM, SIGHUP) comes or standard output is closed,
// 1 after a report on standard error. SIGQUIT ends it as SIGQUIT does, the
// terminal put back first.
int watch_state(const ControlSocket& socket);
