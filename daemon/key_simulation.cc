// Placeholder until key simulation lands.
#include "key_simulation.h"

#include "lirc_input.h"

ir_remote* config_remotes = nullptr;
unsigned int fd_soc = static_cast<unsigned int>(-1);
char buff[257];

int lircd_config_read(char*) { return lirc_client_start(); }
int socket_communication_for_switch() { return -1; }
void send_key(const char*, int) {}
int send_packet(int, const char*) { return -1; }
char* read_string(int) { return nullptr; }
void close_command_connection() {}
