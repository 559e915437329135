// The web remote's configuration file: INI-style "key = value" lines,
// read with inih. Every key is optional.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace web {

constexpr const char* kDefaultConfig = "/etc/tessvol/web.conf";

struct Config {
    std::string listen = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    unsigned port = 8080;
    std::string token_file = "/var/lib/tessvol-web/token";
    std::string socket;  // the control socket; empty: TESSVOLD_SOCKET, else /tmp/tess
    std::optional<double> db_per_step;
    unsigned max_connections = 128;

    // Made from listen and port by load_config.
    sockaddr_storage address{};
    bool loopback_only = true;
};

// Reads and checks the file; false with a message on standard error that
// names the file and the key (or the line). A missing file that need not exist
// leaves the defaults.
bool load_config(const std::string& path, bool must_exist, Config& config);

// The token from a file that only its owner may read: false with a message
// when the file cannot be read, others may read it, or it holds no
// well-formed token.
bool load_token(const std::string& path, std::string& token);

}  // namespace web
