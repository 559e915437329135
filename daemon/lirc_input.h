// Remote-control input: the connection to lircd, the lircrc configuration,
// and what each config string of a key does.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstring>

struct lirc_config;

// Client connection to lircd (0 while LIRC handling is off).
extern unsigned int lircfd;
// The lircrc configuration; null while LIRC handling is off.
extern lirc_config* config;

// First step of lircd_config_read: lirc_init(opt_progname, 1).
// -1 after "Failed to Initialize lirc", else 0.
int lirc_client_start();

// lirc_readconfig(path) (null: liblirc_client's default file), then the
// button binding. -1 when liblirc_client refuses the file.
int lircrc_config_read(const char* path);

enum class lirc_answer { go_on, stop };

// The LIRC step: one read from lircd, and every whole code line in it
// dispatched. stop when lirc_code2char reports a failure (reported; see
// lirc_input_failed). End of stream from lircd is reported once and starts
// the tries of lirc_reconnect.
lirc_answer process_lirc_input(lirc_config* config);

// The LIRC step has stopped the daemon on a failure: its exit status is 1.
bool lirc_input_failed();

// lircd's key stream cut into lines in fixed room, however it arrives. A
// line a key event can be (no zero byte, at most kLongest characters, the
// most lirc_code2char takes) goes to take with its newline and a zero byte
// after it; any other is dropped with one report on standard error.
class key_line_cutter {
  public:
    // lirc_code2char sends "CODE <line>\n" in a 256-byte packet.
    static constexpr size_t kLongest = 249;

    // take(char* line) answers false to stop; then feed does too, and the
    // rest of data is not looked at.
    template <typename Take>
    bool feed(const char* data, size_t size, Take&& take) {
        while (size > 0) {
            const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            const size_t piece = newline != nullptr ? static_cast<size_t>(newline - data) : size;
            append(data, piece);
            if (newline == nullptr) return true;
            data += piece + 1;
            size -= piece + 1;
            if (end_line() && !take(line_)) return false;
        }
        return true;
    }

    // The connection has ended: a line it cut off is dropped.
    void drop_partial();

  private:
    void append(const char* data, size_t size);
    bool end_line();  // true when line_ holds a line to take

    char line_[kLongest + 2];  // the line, its newline and a zero byte
    size_t length_ = 0;
    bool too_long_ = false;  // reported; the rest of the line is skipped
    bool zero_byte_ = false;
};

// "hardware_control" for a code line: 0 when it named a local key.
int process_IR_input(const char* c);

// The descriptor the event loop waits on; -1 when LIRC is off or lircd is
// away.
int lirc_watch_fd();

// While lircd is away: tries to connect again when a try is due, and gives
// the time until the next try. false when connected or LIRC is off, so an
// idle daemon waits without a time-out.
bool lirc_reconnect(timespec& next_try);

// Collects every shell command that has ended (the daemon has no other
// children); their exit statuses are not looked at.
void reap_commands();

// Shut-down: lirc_freeconfig(config), then lirc_deinit().
void lirc_client_release();
