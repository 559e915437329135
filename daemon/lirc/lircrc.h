// Looks in the lircrc configuration that liblirc_client has read.
#pragma once

struct lirc_config;

// The config string of the first entry of program prog whose first button
// is exactly button, or null.
const char* lircrc_config_for(const lirc_config* lircrc, const char* prog, const char* button);
