#include "key_simulation.h"

// LIRC's parser headers use FILE without including <stdio.h>.
#include <cstdio>

#include <lirc/config_file.h>
#include <lirc_client.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "buttons.h"
#include "lifecycle.h"
#include "lirc_input.h"
#include "paths.h"

ir_remote* config_remotes = nullptr;
unsigned int fd_soc = static_cast<unsigned int>(-1);
char buff[257];

namespace {

constexpr int kReplyLimitMs = 3000;
constexpr size_t kLineRoom = 256;  // bytes of reply text without a newline

// read_string's state, kept between calls and exchanges.
char buffer[kLineRoom + 1];
size_t kept = 0;  // index of the first byte not yet handed out

// fd_soc is a live connection to lircd; false before the first connect,
// after a failed one and once lircd has gone away.
bool command_connected = false;
// Set by the exchange when the peer has gone (failed write, end of stream,
// failed read), so that the next press connects again.
bool connection_lost = false;

enum packet_state { P_BEGIN, P_MESSAGE, P_STATUS, P_DATA, P_N, P_DATA_N, P_END };

void drop_kept_text() {
    kept = 0;
    buffer[0] = '\0';
}

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Creates fd_soc and connects it to lircd; on failure errno tells why and
// fd_soc is -1 or a socket that is not connected.
enum class connect_step { ok, socket_failed, connect_failed };

// A lircd that is hung with a full backlog holds a plain connect for ever;
// the send time-out bounds it (EAGAIN once the deadline has passed).
bool connect_by(int fd, const sockaddr_un& addr, socklen_t len, long long deadline) {
    for (;;) {
        // At least a microsecond: 0 would mean no limit.
        const long long left_us = std::max((deadline - monotonic_ms()) * 1000, 1LL);
        const timeval limit{static_cast<time_t>(left_us / 1000000),
                            static_cast<suseconds_t>(left_us % 1000000)};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return true;
        if (errno != EINTR) return false;
    }
}

connect_step connect_command_socket(long long deadline) {
    if (fd_soc != static_cast<unsigned int>(-1)) close(static_cast<int>(fd_soc));
    command_connected = false;
    drop_kept_text();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fd_soc = static_cast<unsigned int>(fd);
    if (fd < 0) return connect_step::socket_failed;
    sockaddr_un addr;
    socklen_t len;
    if (!make_unix_address(lircd_socket_path(), addr, len) ||
        !connect_by(fd, addr, len, deadline)) {
        return connect_step::connect_failed;
    }
    command_connected = true;
    return connect_step::ok;
}

// lircd drops a client that leaves its key broadcasts unread (about 10 KB
// of them), so the connection is often found gone at the next press.
bool peer_gone(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool is_word(const char* line, const char* word) {
    return strcasecmp(line, word) == 0;
}

// The count line: an unsigned number in C notation with nothing after it.
bool parse_count(const char* line, unsigned int& count) {
    // strtoul alone would also take blanks and a sign ("-1" as 4294967295).
    if (!std::isdigit(static_cast<unsigned char>(*line))) return false;
    char* end;
    const unsigned long value = std::strtoul(line, &end, 0);
    if (*end != '\0') return false;
    count = static_cast<unsigned int>(value);
    return true;
}

int bad_packet() {
    std::fprintf(stderr, "%s: bad return packet\n", progname);
    return -1;
}

int exchange(int fd, const char* packet, long long deadline);
char* read_line(int fd, long long deadline);

}  // namespace

int socket_communication_for_switch() {
    const connect_step step = connect_command_socket(monotonic_ms() + kReplyLimitMs);
    if (step == connect_step::ok) return 0;
    const int err = errno;
    std::fputs(step == connect_step::socket_failed ? "Could not open socket\n"
                                                   : "Could not connect to socket\n",
               stderr);
    // The socket says more than the lircd.conf path would: it is what failed.
    std::fprintf(stderr, "Socket connection failed with: %s: %s\n", lircd_socket_path(),
                 std::strerror(err));
    return -1;
}

int lircd_config_read(char* path) {
    if (lirc_client_start() == -1) return -1;

    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        std::fputs("Failed to open lircd.config file\n", stderr);
        lirc_deinit();
        return -1;
    }
    // LIRC's log is never opened (its level stays at "no log"), so the
    // parser reports nothing of its own.
    ir_remote* remotes = read_config(file, path);
    std::fclose(file);
    if (remotes == nullptr || remotes == reinterpret_cast<ir_remote*>(-1)) {
        std::fputs("Failed to read Remote configuration\n", stderr);
        lirc_deinit();
        return -1;
    }
    config_remotes = remotes;

    // Without lircd the daemon still starts; the next press connects again.
    socket_communication_for_switch();
    return 0;
}

void send_key(const char*, int num) {
    const ir_remote* remote = config_remotes;
    const ir_ncode* key = (num >= 0 && num < 4) ? ptr[num] : nullptr;
    if (remote == nullptr || key == nullptr) return;
    // Shutting down: a new exchange would hold up the release for its time.
    if (end) return;

    const unsigned long long code =
        (static_cast<unsigned long long>(remote->pre_data) << 16) | key->code;
    std::snprintf(buff, sizeof buff, "%s %016llx %02x %s %s\n", "SIMULATE", code, 0, key->name,
                  remote->name);

    // One limit for the whole press: connecting, sending and the reply.
    const long long deadline = monotonic_ms() + kReplyLimitMs;
    if (command_connected && peer_gone(static_cast<int>(fd_soc))) command_connected = false;
    if (!command_connected && connect_command_socket(deadline) != connect_step::ok) {
        const int err = errno;
        std::fprintf(stderr, "%s: could not send packet\n", progname);
        errno = err;
        std::perror(progname);
        return;
    }
    connection_lost = false;
    exchange(static_cast<int>(fd_soc), buff, deadline);
    if (connection_lost) command_connected = false;
}

int send_packet(int fd, const char* packet) {
    return exchange(fd, packet, monotonic_ms() + kReplyLimitMs);
}

char* read_string(int fd) {
    return read_line(fd, monotonic_ms() + kReplyLimitMs);
}

namespace {

int exchange(int fd, const char* packet, long long deadline) {
    const size_t length = std::strlen(packet);
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL: a peer that has gone must fail the write, not end us.
        // MSG_DONTWAIT: a lircd that has stopped reading must not hold the
        // press, and with it shut-down, for ever.
        const ssize_t n = send(fd, packet + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            std::fprintf(stderr, "%s: could not send packet\n", progname);
            errno = err;
            std::perror(progname);
            connection_lost = true;
            return -1;
        }
        done += static_cast<size_t>(n);
    }

    packet_state state = P_BEGIN;
    int status = 0;
    unsigned int data_n = 0;
    unsigned int n = 0;
    for (;;) {
        const char* line = read_line(fd, deadline);
        if (line == nullptr) return -1;
        switch (state) {
            case P_BEGIN:
                if (is_word(line, "BEGIN")) state = P_MESSAGE;
                break;
            case P_MESSAGE: {
                const size_t echo = std::strlen(line);
                // The echo of another command: skip its block.
                state = (echo + 1 == length && strncasecmp(line, packet, echo) == 0) ? P_STATUS
                                                                                     : P_BEGIN;
                break;
            }
            case P_STATUS:
                if (is_word(line, "SUCCESS")) {
                    status = 0;
                    state = P_DATA;
                } else if (is_word(line, "END")) {
                    return 0;
                } else if (is_word(line, "ERROR")) {
                    std::fprintf(stderr, "%s: command failed: %s", progname, packet);
                    status = -1;
                    state = P_DATA;
                } else {
                    return bad_packet();
                }
                break;
            case P_DATA:
                if (is_word(line, "END")) return status;
                if (!is_word(line, "DATA")) return bad_packet();
                state = P_N;
                break;
            case P_N:
                if (!parse_count(line, data_n)) return bad_packet();
                state = data_n == 0 ? P_END : P_DATA_N;
                break;
            case P_DATA_N:
                std::fprintf(stderr, "%s: %s\n", progname, line);
                if (++n == data_n) state = P_END;
                break;
            case P_END:
                if (is_word(line, "END")) return status;
                return bad_packet();
        }
    }
}

// The next line of the exchange whose time runs out at deadline.
char* read_line(int fd, long long deadline) {
    char* newline = nullptr;
    if (kept > 0) {
        const size_t rest = std::strlen(buffer + kept);
        std::memmove(buffer, buffer + kept, rest + 1);
        kept = rest;
        newline = static_cast<char*>(std::memchr(buffer, '\n', kept));
    }

    while (newline == nullptr) {
        if (kept >= kLineRoom) {
            std::fprintf(stderr, "%s: bad packet\n", progname);
            drop_kept_text();
            return nullptr;
        }
        const long long left = deadline - monotonic_ms();
        pollfd pfd{fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            std::fprintf(stderr, "%s: timeout\n", progname);
            drop_kept_text();
            return nullptr;
        }
        const ssize_t got = ready > 0 ? read(fd, buffer + kept, kLineRoom - kept) : -1;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            connection_lost = true;
            drop_kept_text();
            return nullptr;
        }
        buffer[kept + static_cast<size_t>(got)] = '\0';
        kept = std::strlen(buffer);
        newline = static_cast<char*>(std::memchr(buffer, '\n', kept));
    }
    *newline = '\0';
    kept = static_cast<size_t>(newline - buffer) + 1;
    return buffer;
}

}  // namespace

void close_command_connection() {
    if (fd_soc != static_cast<unsigned int>(-1)) close(static_cast<int>(fd_soc));
    fd_soc = static_cast<unsigned int>(-1);
    command_connected = false;
    drop_kept_text();
}
