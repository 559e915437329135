// The lircrc configuration, read and looked in by liblirc_client's rules.
#pragma once

struct lirc_config;

// lirc_readconfig on path (null: liblirc_client's default file), the
// connection to lircrcd, when the file asks for one, made close-on-exec;
// null when liblirc_client refuses the file. Free with lirc_freeconfig.
lirc_config* read_lircrc(const char* path);

// The config string of the first entry of program prog whose first button
// is exactly button, or null.
const char* lircrc_config_for(const lirc_config* lircrc, const char* prog, const char* button);
