// The main thread's loop: the listening control socket, the control
// clients and the lircd client connection, all waited on with pselect.
#pragma once

struct lirc_config;

// Listening control socket; all bits set (-1) when there is none.
extern unsigned int rafd;

constexpr int max_clients = 30;

// Creates, binds and listens on a Unix stream socket at path (a stale file
// there is removed first). Returns the descriptor, or -1.
int open_socket(const char* path);

// Runs until a stop is requested or the LIRC step answers stop.
void process_input(lirc_config* config);
