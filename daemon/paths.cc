/*
 * Looks the paths up in the environment on each call, and builds and checks socket addresses from
 * the result. make_paths_absolute writes its results back into the environment, so later lookups
 * see them with nothing passed along. It has to run before a returned path is kept, since setenv
 * can leave an earlier getenv pointer stale.
 */
#include "paths.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    // Equality is refused too, which leaves at least one byte after the path; the memset above has
    // made it zero, so the memcpy below need not copy a terminator.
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

bool make_paths_absolute() {
    struct {
        const char* variable;
        const char* prefix;  // before the path in the value
    } const overrides[] = {
        {"TESSVOLD_SOCKET", ""},
        {"TESSVOLD_STATE_FILE", ""},
        {"LIRC_SOCKET_PATH", ""},
        {"TESSVOLD_BOARD", "sim:"},
    };
    for (const auto& o : overrides) {
        const char* value = std::getenv(o.variable);
        const size_t skip = std::strlen(o.prefix);
        // An empty prefix matches every value; a TESSVOLD_BOARD that does not start with "sim:" is
        // left alone.
        if (value == nullptr || std::strncmp(value, o.prefix, skip) != 0) continue;
        const char* path = value + skip;
        if (path[0] == '\0' || path[0] == '/') continue;
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            std::fprintf(stderr, "Cannot make %s absolute: %s\n", o.variable, std::strerror(errno));
            return false;
        }
        // The root directory already is a slash, so joining it as it stands would give "//name".
        const bool at_root = std::strcmp(cwd, "/") == 0;
        // In /srv, "sim:b" becomes "sim:/srv/b". The string is complete before setenv replaces the
        // value that path points into.
        const std::string absolute = std::string(o.prefix) + (at_root ? "" : cwd) + "/" + path;
        if (setenv(o.variable, absolute.c_str(), 1) != 0) {
            std::fprintf(stderr, "Cannot make %s absolute: %s\n", o.variable, std::strerror(errno));
            return false;
        }
    }
    return true;
}
