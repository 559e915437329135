// A connect to a Unix stream socket that cannot hang: a listener that has
// stopped accepting leaves its backlog full, and a blocking connect would
// wait for it for ever.
//
// Errors follow the C-facing convention of this library: a negative errno.
#pragma once

#include <time.h>

#include <cerrno>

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

// Calls attempt() again, a few milliseconds apart, while it answers -EAGAIN
// (a full backlog) and the deadline has not passed; its last answer.
template <class Attempt>
int retry_while_backlog_full(Attempt&& attempt, const Deadline& deadline) {
    for (;;) {
        const int rc = attempt();
        if (rc != -EAGAIN || deadline.passed()) return rc;
        timespec pause{0, 5L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}
