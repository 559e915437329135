// Placeholder until the buttons land.
#include "buttons.h"

const char* glb_string[4];
ir_ncode* ptr[4];

const char* get_config(lirc_config*, const char*) { return nullptr; }
void bind_buttons(lirc_config*) {}
int ra_read(int) { return -1; }
void process_event() {}
void release_lirc_under_button_lock(void (*release)()) { release(); }
