// A real lircd in a test's own directory: no infrared hardware (file driver
// on /dev/null), key events injected with SIMULATE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace tt {

class Lircd {
  public:
    // Writes lircd_conf to DIR/lircd.conf; the socket is DIR/lircd.
    Lircd(std::string dir, const std::string& lircd_conf);
    ~Lircd();  // stops it
    Lircd(const Lircd&) = delete;
    Lircd& operator=(const Lircd&) = delete;

    // Starts lircd and waits until its socket accepts connections.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();  // SIGTERM, wait, remove the socket file
    void kill();  // SIGKILL, wait; the socket file stays behind
    bool running() const;
    pid_t pid() const { return pid_; }

    const std::string& socket_path() const { return socket_path_; }
    const std::string& conf_path() const { return conf_path_; }

    // irsend -d SOCKET SIMULATE "<code> <repeat> <key> <remote>"; true when
    // lircd accepted it.
    bool simulate(const std::string& code, const std::string& key, const std::string& remote,
                  int repeat = 0) const;
    // Writes one or more raw SIMULATE lines on one connection with a single
    // write, for keys that must arrive back to back.
    bool simulate_raw(const std::string& lines) const;
    // simulate() with the key's code in sample_lircd_conf.
    bool press(const std::string& key, const std::string& remote = "demo") const;

  private:
    std::string dir_;
    std::string conf_path_;
    std::string socket_path_;
    pid_t pid_ = -1;
};

// A one-remote lircd.conf: remote `name`, 16-bit codes, pre_data 0x1 with
// 16 pre_data bits, keys KEY_VOLUMEUP 0x2, KEY_VOLUMEDOWN 0x3, KEY_MUTE 0x4,
// KEY_PLAY 0x5, KEY_1 0x6.
std::string sample_lircd_conf(const std::string& name = "demo");
// "0000000000010002" for KEY_VOLUMEUP; keys the sample does not define get
// 0x10000 (SIMULATE does not check them).
std::string sample_code(const std::string& key);
// "SIMULATE <code> 00 <key> <remote>" and a newline.
std::string simulate_line(const std::string& key, const std::string& remote = "demo");

// A listening socket at path (lircd's, for instance) that never accepts,
// its backlog full: a blocking connect to it waits for ever, a
// non-blocking one fails with EAGAIN.
class FullBacklog {
  public:
    explicit FullBacklog(const std::string& path);
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    bool full() const { return full_; }

  private:
    int listener_ = -1;
    std::vector<int> queued_;
    bool full_ = false;
};

// A daemon with LIRC on against a lircd of its own, in one directory. The
// lircd.conf holds the sample remotes "demo" and "KEY_MUTE_box".
class LircSession {
  public:
    LircSession();
    ScopedTempDir dir;
    Lircd lircd;
    Daemon daemon;

    // Writes DIR/lircrc, every "@DIR@" replaced by the directory, with one
    // entry more for prog: KEY_SYNC appends a line to DIR/synced.
    void write_lircrc(const std::string& text, const std::string& prog = "tessvold");
    std::string lircrc_path() const { return dir.file("lircrc"); }
    // lircd, then the daemon with `options`, -c lircd.conf and the lircrc;
    // true when the daemon is ready. startup_relay counts the bytes
    // start-up wrote.
    bool start(const std::vector<std::string>& options = {});
    // Sends KEY_SYNC and waits until the daemon has run its command: every
    // key sent before it has been dispatched.
    bool sync();
    // Relay bytes written since start-up.
    std::vector<uint8_t> relay_since_start();
    size_t startup_relay = 0;

  private:
    int syncs_ = 0;
};

}  // namespace tt
