// Placeholder until remote-control input lands.
#include "lirc_input.h"

unsigned int lircfd = 0;
lirc_config* config = nullptr;

int lirc_client_start() { return -1; }
int lircrc_config_read(const char*) { return -1; }
lirc_answer process_lirc_input(lirc_config*) { return lirc_answer::go_on; }
int process_IR_input(const char*) { return -1; }
int lirc_watch_fd() { return -1; }
bool lirc_reconnect(timespec&) { return false; }
void lirc_client_release() {}
