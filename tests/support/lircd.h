// A real lircd in a test's own directory: no infrared hardware (file driver
// on /dev/null), key events injected with SIMULATE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tt {

class Lircd {
public:
    // Writes lircd_conf to DIR/lircd.conf; the socket is DIR/lircd.
    Lircd(std::string dir, std::string lircd_conf);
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

}  // namespace tt
