#include "paths.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* path_from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : fallback;
}

}  // namespace

const char* control_socket_path() {
    return path_from_env("TESSVOLD_SOCKET", "/tmp/tess");
}
const char* state_file_path() {
    return path_from_env("TESSVOLD_STATE_FILE", "/etc/davuv.conf");
}
const char* lircd_socket_path() {
    return path_from_env("LIRC_SOCKET_PATH", "/var/run/lirc/lircd");
}

bool make_unix_address(const char* path, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t n = std::strlen(path);
    if (n >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path, n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return true;
}

bool check_socket_paths() {
    struct {
        const char* variable;
        const char* path;
    } const paths[] = {
        {"TESSVOLD_SOCKET", control_socket_path()},
        {"LIRC_SOCKET_PATH", lircd_socket_path()},
    };
    for (const auto& p : paths) {
        sockaddr_un addr;
        socklen_t len;
        if (!make_unix_address(p.path, addr, len)) {
            std::fprintf(stderr, "Socket path too long (%s, at most %zu bytes): %s\n", p.variable,
                         sizeof addr.sun_path - 1, p.path);
            return false;
        }
    }
    return true;
}
