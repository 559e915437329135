// Remote-control input: the liblirc_client connection to lircd, the lircrc
// configuration, and what each config string of a key does.
#pragma once

#include <time.h>

struct lirc_config;

// Client connection to lircd (0 while LIRC handling is off).
extern unsigned int lircfd;
// The lircrc configuration; null while LIRC handling is off.
extern lirc_config* config;

// First step of lircd_config_read: lirc_init(opt_progname, 1).
// -1 after "Failed to Initialize lirc", else 0.
int lirc_client_start();

// lirc_readconfig(path) (null: liblirc_client's default file), then the
// button binding. -1 when liblirc_client refuses the file.
int lircrc_config_read(const char* path);

enum class lirc_answer { go_on, stop };

// The LIRC step: dispatches every code line that has come in, also those
// liblirc_client holds in its buffer. stop when lirc_code2char reports a
// failure. End of stream from lircd is reported once and starts the tries
// of lirc_reconnect.
lirc_answer process_lirc_input(lirc_config* config);

// "hardware_control" for a code line: 0 when it named a local key.
int process_IR_input(const char* c);

// The descriptor the event loop waits on; -1 when LIRC is off or lircd is
// away.
int lirc_watch_fd();

// While lircd is away: tries to connect again when a try is due, and gives
// the time until the next try. false when connected or LIRC is off, so an
// idle daemon waits without a time-out.
bool lirc_reconnect(timespec& next_try);

// Shut-down: lirc_freeconfig(config), then lirc_deinit().
void lirc_client_release();
