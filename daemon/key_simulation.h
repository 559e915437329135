// Key simulation: the remote definitions from lircd.conf and the command
// connection to lircd, over which a button asks lircd to SIMULATE a key.
#pragma once

struct ir_remote;

extern ir_remote* config_remotes;  // head of read_config's list
extern unsigned int fd_soc;        // lircd command connection, -1 if none
extern char buff[257];             // command line being sent

// Start-up with LIRC on: client start, remote definitions, command
// connection. -1 when start-up cannot go on; 0 otherwise, also when only
// the command connection failed.
int lircd_config_read(char* path);

// Creates and connects fd_soc, waiting at most 3 seconds. 0 when connected.
int socket_communication_for_switch();

// Simulates the key bound to button num (0..3) through lircd; gives up 3
// seconds after it began, connecting included.
void send_key(const char* string, int num);

// Sends packet (a line ended by a newline) on fd and reads lircd's reply
// block within 3 seconds in all: 0 for success, -1 for an error reply or
// any failure.
int send_packet(int fd, const char* packet);

// The next reply line without its newline, or null. Waits at most 3 seconds
// for a line.
char* read_string(int fd);

// Shut-down: closes fd_soc.
void close_command_connection();
