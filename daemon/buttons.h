// Front-panel buttons: the port byte read on each falling edge, and what
// each button does.
#pragma once

struct lirc_config;
struct ir_ncode;

extern const char* glb_string[4];  // config string of BUTTON1..BUTTON4, or null
extern ir_ncode* ptr[4];           // key of the first remote bound to each

// Config string of the daemon's first lircrc entry whose first button is
// exactly `button`, or null.
const char* get_config(lirc_config* config, const char* button);

// Fills glb_string and ptr from the lircrc configuration, which presses
// may use from then on.
void bind_buttons(lirc_config* config);

// One byte from the button expander; reports a negative result.
int ra_read(int fd);

// The interrupt callback.
void process_event();

// Shut-down: runs release (which frees the lircrc configuration and closes
// the lircd command connection) under the lock that process_event holds
// while it uses them, and marks them gone for every later press.
void release_lirc_under_button_lock(void (*release)());
