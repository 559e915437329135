// tessctl -w: sends WATCH on a connected control socket and shows each
// "<step> <mute>" line the daemon sends: as it comes when standard output is
// no terminal, or as one line redrawn in place on a terminal.
#pragma once

// fd: connected to the daemon. The first line must come within
// reply_seconds, the others may take any time. Returns the exit status: 0
// when the daemon closes the stream or a stop signal (SIGINT, SIGTERM,
// SIGHUP) comes, 1 after a report on standard error.
int watch_state(int fd, int reply_seconds);
