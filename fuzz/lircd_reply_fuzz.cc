// lircd's reply to a SIMULATE command, fed through a socketpair: the input
// is everything lircd sends. Two exchanges run on it, since text after one
// reply stays for the next. Without zero bytes in the input, each result is
// checked against a model of the line reader and the reply parser.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/clock.h"
#include "fuzz_support.h"
#include "lirc/lircd_reply.h"

namespace {

const char kPacket[] = "SIMULATE 0000000000010002 00 KEY_VOLUMEUP demo\n";
constexpr size_t kMaxInput = 64 * 1024;  // fits the socket buffer: no blocking

// The stream as the reader cuts it into lines: lines of at most 255 bytes; 256 bytes
// without a newline are dropped as a bad packet; a last partial line is lost.
class line_model {
  public:
    explicit line_model(std::string s) : s_(std::move(s)) {}
    std::optional<std::string> next() {
        const size_t nl = s_.find('\n', pos_);
        if (nl != std::string::npos && nl - pos_ <= 255) {
            std::string line = s_.substr(pos_, nl - pos_);
            pos_ = nl + 1;
            return line;
        }
        pos_ = s_.size() - pos_ >= 256 ? pos_ + 256 : s_.size();
        return std::nullopt;
    }

  private:
    std::string s_;
    size_t pos_ = 0;
};

bool word(const std::string& line, const char* w) {
    return strcasecmp(line.c_str(), w) == 0;
}

int model_exchange(line_model& lines) {
    const std::string packet = kPacket;
    enum { begin, message, status_line, data, count, data_lines, end } state = begin;
    int status = 0;
    unsigned int data_n = 0, n = 0;
    for (;;) {
        const std::optional<std::string> line = lines.next();
        if (!line) return -1;
        switch (state) {
            case begin:
                if (word(*line, "BEGIN")) state = message;
                break;
            case message:
                state = line->size() + 1 == packet.size() &&
                                strncasecmp(line->c_str(), kPacket, line->size()) == 0
                            ? status_line
                            : begin;
                break;
            case status_line:
                if (word(*line, "END")) return 0;
                if (word(*line, "SUCCESS")) {
                    status = 0;
                } else if (word(*line, "ERROR")) {
                    status = -1;
                } else {
                    return -1;
                }
                state = data;
                break;
            case data:
                if (word(*line, "END")) return status;
                if (!word(*line, "DATA")) return -1;
                state = count;
                break;
            case count: {
                // Digits from the first byte on: strtoul alone would also
                // take blanks and a sign.
                if (line->empty() || (*line)[0] < '0' || (*line)[0] > '9') return -1;
                char* rest;
                data_n = static_cast<unsigned int>(std::strtoul(line->c_str(), &rest, 0));
                if (*rest != '\0') return -1;
                state = data_n == 0 ? end : data_lines;
                break;
            }
            case data_lines:
                if (++n == data_n) state = end;
                break;
            case end:
                return word(*line, "END") ? status : -1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return -1;
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const int daemon_end = pair[0], lircd_end = pair[1];
    FUZZ_CHECK(write(lircd_end, data, size) == static_cast<ssize_t>(size));
    shutdown(lircd_end, SHUT_WR);  // then end of stream: no waiting

    // The stream ends after the input: no exchange waits for its deadline.
    LircdReplyReader reader;
    const long long deadline = monotonic_ms() + 3000;
    const int first = reader.exchange(daemon_end, kPacket, deadline);
    const int second = reader.exchange(daemon_end, kPacket, deadline);
    FUZZ_CHECK(first == 0 || first == -1);
    FUZZ_CHECK(second == 0 || second == -1);

    // Both commands went out whole.
    std::string sent(2 * (sizeof kPacket - 1), '\0');
    FUZZ_CHECK(read(lircd_end, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()));
    FUZZ_CHECK(sent == std::string(kPacket) + kPacket);

    // What the second exchange left behind is handed out before the end of
    // stream; then nothing is kept for the next input.
    for (int i = 0; reader.next_line(daemon_end, deadline) != nullptr; ++i)
        FUZZ_CHECK(i < 1 + static_cast<int>(size));
    close(daemon_end);
    close(lircd_end);

    if (std::memchr(data, 0, size) == nullptr) {
        line_model lines(std::string(reinterpret_cast<const char*>(data), size));
        FUZZ_CHECK(first == model_exchange(lines));
        FUZZ_CHECK(second == model_exchange(lines));
    }
    return 0;
}
