// Running in the background (-d).
#pragma once

// As daemon(0, 1): a new process in a session of its own, working
// directory "/", the standard streams kept; the starting process exits 0.
// It first hands on a stop signal that came in before: blocked, it is
// pending there and would end unseen with that process. 0, or -1 with
// errno in the process that goes on.
int detach();
