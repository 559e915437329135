/*
 * Fills a Config from the INI file and builds its socket address, and separately reads the token
 * from a file of its own. inih hands each entry to on_entry, which stores the value or prints what
 * is wrong and clears Reading::ok, so one pass can report several mistakes. load_config then
 * weighs inih's result together with that flag. After a failure the Config may be partly changed
 * and is not to be used.
 */
#include "web/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ini.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/unix_address.h"
#include "web/api.h"

namespace web {

namespace {

struct Reading {
    Config* config;
    const char* path;
    bool ok = true;
};

// The first character must be a digit because strtoul would also take spaces and a sign, turning
// "-1" into a huge value. The end check refuses "80x". On failure out keeps its old value.
bool parse_unsigned(const char* text, unsigned min, unsigned max, unsigned& out) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = static_cast<unsigned>(v);
    return true;
}

bool parse_address(const std::string& text, unsigned port, sockaddr_storage& out, bool& loopback) {
    out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
        return true;
    }
    return false;
}

int on_entry(void* user, const char* section, const char* key, const char* value) {
    auto& r = *static_cast<Reading*>(user);
    Config& c = *r.config;
    const std::string_view k = key;
    const char* problem = nullptr;
    if (*section != '\0') {
        problem = "is in a section: this file has none";
    } else if (k == "listen") {
        c.listen = value;
    } else if (k == "port") {
        if (!parse_unsigned(value, 0, 65535, c.port)) problem = "must be a port number, 0 to 65535";
    } else if (k == "token_file") {
        c.token_file = value;
    } else if (k == "socket") {
        UnixAddress address;
        if (*value == '\0' || !address.assign(value))
            problem = "must be a path of at most 107 bytes";
        c.socket = value;
    } else if (k == "db_per_step") {
        char* end;
        errno = 0;
        const double v = std::strtod(value, &end);
        // The range is negated so that NaN, which fails both comparisons, is refused too.
        if (*value == '\0' || *end != '\0' || errno != 0 || !(v > 0 && v <= 10)) {
            problem = "must be a number above 0, at most 10";
        } else {
            c.db_per_step = v;
        }
    } else if (k == "max_connections") {
        if (!parse_unsigned(value, 4, 4096, c.max_connections))
            problem = "must be a number from 4 to 4096";
    } else {
        problem = "is not a known key";
    }
    if (problem) {
        std::fprintf(stderr, "tessvol-web: %s: %s %s\n", r.path, key, problem);
        r.ok = false;
    }
    // 1 even after a bad entry: 0 would make inih report the line as a parse error, and
    // Reading::ok already carries the failure.
    return 1;
}

}  // namespace

bool load_config(const std::string& path, bool must_exist, Config& config) {
    Reading reading{&config, path.c_str()};
    // Cleared so that the ENOENT test below sees this call's failed open, not an older error.
    errno = 0;
    const int result = ini_parse(path.c_str(), &on_entry, &reading);
    if (result < 0 && !(errno == ENOENT && !must_exist)) {
        std::fprintf(stderr, "tessvol-web: cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // A positive result is the first line inih could not parse. It is printed only when no entry
    // was reported; either way the load fails.
    if (result > 0 && reading.ok) {
        std::fprintf(stderr, "tessvol-web: %s:%d: not a \"key = value\" line\n", path.c_str(),
                     result);
        return false;
    }
    if (!reading.ok) return false;
    // Done after the whole file is read, since listen and port may come in either order. A missing
    // optional file gets here too, and its address is made from the defaults.
    if (!parse_address(config.listen, config.port, config.address, config.loopback_only)) {
        std::fprintf(stderr,
                     "tessvol-web: %s: listen must be a numeric IPv4 or IPv6 address, not '%s'\n",
                     path.c_str(), config.listen.c_str());
        return false;
    }
    return true;
}

bool load_token(const std::string& path, std::string& token) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        std::fprintf(stderr, "tessvol-web: cannot read the token file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    struct stat st;
    char text[256];
    ssize_t n = -1;
    // Checked on the open descriptor, so that the file tested is the file read. Mode 0600 & 077 is
    // 0 and passes; 0640 leaves 040 and is refused.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) {
        n = ::read(fd, text, sizeof text);
    } else {
        ::close(fd);
        std::fprintf(stderr,
                     "tessvol-web: the token file %s must be a file only its owner may read\n",
                     path.c_str());
        return false;
    }
    ::close(fd);
    // A failed read becomes an empty view, which is too short to be well formed.
    std::string_view t(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
        t.remove_suffix(1);
    if (!token_well_formed(t)) {
        std::fprintf(
            stderr,
            "tessvol-web: the token file %s must hold one token of 16 to 128 letters, digits, "
            "'-' or '_'\n",
            path.c_str());
        return false;
    }
    token.assign(t);
    return true;
}

}  // namespace web
