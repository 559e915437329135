// The bridge's settings, from its one configuration file (INI, read by
// libinih): the broker, this board's names on it, the daemon's socket.
#pragma once

#include <string>

struct BridgeConfig {
    // [broker]
    std::string host = "localhost";
    int port = 0;           // 0: 1883, or 8883 with TLS
    std::string client_id;  // default tessvol-mqtt-<device id>
    std::string username;
    std::string password;  // never logged, never shown
    std::string cafile;    // TLS on when set
    int keepalive = 60;    // seconds

    // [board]
    std::string device_id;  // default from the host name
    std::string name;       // the device's name in Home Assistant
    std::string prefix;     // default tessvol/<device id>
    std::string socket;     // the control socket; empty: TESSVOLD_SOCKET, else /tmp/tess

    // [homeassistant]
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";

    int broker_port() const { return port != 0 ? port : cafile.empty() ? 1883 : 8883; }
};

inline constexpr char kDefaultConfigPath[] = "/etc/tessvol-mqtt.conf";

// Reads path into out, filling in the defaults (host_name gives the device
// id when none is set). False with a one-line message in error: a file that
// cannot be read, a line that is no setting, an unknown or repeated name, a
// bad value, or a password in a file that others may read.
bool load_config(const char* path, const char* host_name, BridgeConfig& out, std::string& error);

// A device id from a host name: its first label, every character outside
// [A-Za-z0-9_-] as '_'; "tessvol" for an empty one.
std::string device_id_from_host(const char* host_name);
