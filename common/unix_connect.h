// A connect to a Unix stream socket that cannot hang: a listener that has
// stopped accepting leaves its backlog full, and a blocking connect would
// wait for it for ever.
//
// Errors follow the C-facing convention of this library: a negative errno.
#pragma once

#include "common/clock.h"
#include "common/unix_address.h"

// One try: a non-blocking, close-on-exec stream socket connected to
// address, or -errno: -EAGAIN when the backlog is full (try again later),
// -ENOENT when there is no socket file. *no_socket (when given) tells
// whether socket(2) itself failed (no descriptor left).
int connect_unix_once(const UnixAddress& address, bool* no_socket = nullptr);

// The same, trying again while the backlog is full until the deadline:
// -EAGAIN if it still is then.
int connect_unix(const UnixAddress& address, const Deadline& deadline, bool* no_socket = nullptr);
