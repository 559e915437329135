/*
 * Sends one command to lircd and turns the reply block into 0 or -1. exchange writes the packet,
 * then runs a state machine fed one line at a time by next_line, which does the reading and
 * watches the deadline and the cancel descriptor. Both set peer_lost_, which tells a dead
 * connection from a bad or late reply.
 */
#include "lirc/lircd_reply.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "util/program.h"

namespace {

// What the next line should be: P_MESSAGE the echoed command, P_STATUS its result, P_DATA either
// DATA or END, P_N the count, P_DATA_N a counted line.
enum packet_state { P_BEGIN, P_MESSAGE, P_STATUS, P_DATA, P_N, P_DATA_N, P_END };

bool is_word(const char* line, const char* word) {
    return strcasecmp(line, word) == 0;
}

// The count line: an unsigned number in C notation with nothing after it.
bool parse_count(const char* line, unsigned int& count) {
    // strtoul alone would also take blanks and a sign ("-1" as 4294967295).
    if (!std::isdigit(static_cast<unsigned char>(*line))) return false;
    char* end;
    // Base 0 reads 0x10 as 16 and 010 as 8; end must reach the zero byte, so "3 x" is refused.
    const unsigned long value = std::strtoul(line, &end, 0);
    if (*end != '\0') return false;
    count = static_cast<unsigned int>(value);
    return true;
}

int bad_packet() {
    std::fprintf(stderr, "%s: bad return packet\n", kProgramName);
    return -1;
}

}  // namespace

void LircdReplyReader::forget() {
    lines_.clear();
    input_at_ = input_end_ = 0;
}

int LircdReplyReader::exchange(int fd, const char* packet, long long deadline) {
    peer_lost_ = false;
    const size_t length = std::strlen(packet);
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL: a peer that has gone must fail the write, not end us.
        // MSG_DONTWAIT: a lircd that has stopped reading must not hold the
        // press, and with it shut-down, for ever.
        const ssize_t n = send(fd, packet + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // fprintf may change errno before perror reads it. A full socket buffer (EAGAIN) ends
            // here too, so a peer that has stopped reading counts as lost.
            const int err = errno;
            std::fprintf(stderr, "%s: could not send packet\n", kProgramName);
            errno = err;
            std::perror(kProgramName);
            peer_lost_ = true;
            return -1;
        }
        done += static_cast<size_t>(n);
    }

    packet_state state = P_BEGIN;
    int status = 0;
    unsigned int data_n = 0;
    unsigned int n = 0;
    for (;;) {
        const char* line = next_line(fd, deadline);
        if (line == nullptr) return -1;
        switch (state) {
            case P_BEGIN:
                if (is_word(line, "BEGIN")) state = P_MESSAGE;
                break;
            case P_MESSAGE: {
                // The line has lost its newline while packet still has it, hence the + 1: "LIST\n"
                // is 5 long, its echo 4. Comparing lengths keeps a mere prefix of the command from
                // matching.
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
                    // A block that ends right after the echo counts as success.
                    return 0;
                } else if (is_word(line, "ERROR")) {
                    // packet brings its own newline. The block is still read on to END, so its
                    // data lines are printed and the -1 is returned only then.
                    std::fprintf(stderr, "%s: command failed: %s", kProgramName, packet);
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
                // With a count of 0 the next line is END already; P_DATA_N would print it as data.
                state = data_n == 0 ? P_END : P_DATA_N;
                break;
            case P_DATA_N:
                std::fprintf(stderr, "%s: %s\n", kProgramName, line);
                if (++n == data_n) state = P_END;
                break;
            case P_END:
                if (is_word(line, "END")) return status;
                return bad_packet();
        }
    }
}

const char* LircdReplyReader::next_line(int fd, long long deadline) {
    for (;;) {
        // At most what completes the line room: a line too long is found at
        // its 256th byte, and what follows it is read as the next line.
        const size_t room = kLongestLine + 1 - lines_.partial().size();
        const size_t portion = std::min(input_end_ - input_at_, room);
        const char* line = nullptr;
        input_at_ += lines_.feed_some(input_ + input_at_, portion, [&](char* l, size_t, bool) {
            line = l;
            return false;
        });
        if (line != nullptr) return line;
        if (lines_.overflowing()) {
            std::fprintf(stderr, "%s: bad packet\n", kProgramName);
            lines_.clear();
            return nullptr;
        }
        // The read below refills input_ from its start, so what is there must be used up first.
        if (input_at_ < input_end_) continue;

        // Worked out anew for each wait, so a trickle of bytes cannot push the deadline back; with
        // no time left, ready is 0 as after a poll that timed out.
        const long long left = deadline - monotonic_ms();
        pollfd pfds[2] = {{fd, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
        const int ready = left > 0 ? poll(pfds, 2, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        // Tested before the data, so a cancel wins when both are ready. With cancel_fd_ at -1,
        // poll skips the entry and its revents stays 0.
        if (ready > 0 && pfds[1].revents != 0) {
            forget();
            return nullptr;
        }
        if (ready == 0) {
            std::fprintf(stderr, "%s: timeout\n", kProgramName);
            forget();
            return nullptr;
        }
        // A failed poll also gives -1 here and is taken as a lost peer.
        const ssize_t got = ready > 0 ? read(fd, input_, sizeof input_) : -1;
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            peer_lost_ = true;
            forget();
            return nullptr;
        }
        input_at_ = 0;
        input_end_ = static_cast<size_t>(got);
    }
}
