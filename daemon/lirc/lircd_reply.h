// lircd's side of a command: the reply block (BEGIN, the echoed command,
// SUCCESS or ERROR, optional DATA, a count and that many lines, END), read
// line by line from the command connection. Key events broadcast to every
// client may come on the same connection before the reply; they and the
// blocks of other commands are skipped.
#pragma once

#include <cstddef>

#include "common/line_cutter.h"

class LircdReplyReader {
  public:
    // Sends command (a line ended by a newline) on fd and reads the reply
    // block, giving up at deadline (CLOCK_MONOTONIC milliseconds) however
    // often lines come: 0 for success, -1 for an error reply or any
    // failure, each reported on standard error but for a peer that went
    // away while a line was awaited, and for a cancel.
    int exchange(int fd, const char* command, long long deadline);
    // The next line without its newline, or null once the deadline has
    // passed; text after it is kept for the next call.
    const char* next_line(int fd, long long deadline);
    // Whether the peer has gone (failed write, end of stream, failed read)
    // since the last exchange began.
    bool peer_lost() const { return peer_lost_; }
    // A descriptor whose readability ends every wait for a line at once,
    // without a report (shut-down); -1 for none.
    void cancel_on(int fd) { cancel_fd_ = fd; }
    // Drops kept text, for a new connection.
    void forget();

  private:
    // The longest line: 256 bytes without a newline are a bad packet.
    static constexpr size_t kLongestLine = 255;

    LineCutter<kLongestLine> lines_;
    // What the last read brought beyond the line handed out: never more
    // than a line's room, as if it were still in the socket.
    char input_[kLongestLine + 1] = {};
    size_t input_at_ = 0;
    size_t input_end_ = 0;
    bool peer_lost_ = false;
    int cancel_fd_ = -1;
};
