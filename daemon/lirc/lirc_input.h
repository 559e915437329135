// Remote-control input: the connection to lircd, the lircrc configuration,
// and what each config string of a key does: the remote's volume and mute
// keys act on the attenuator ("hardware_control"), any other string is a
// shell command (command_runner.h). liblirc_client keeps one connection per
// process: make one LircInput.
#pragma once

#include <signal.h>
#include <time.h>

#include "lirc/command_runner.h"
#include "lirc/key_lines.h"
#include "lirc/parse_child.h"

struct lirc_config;
class Attenuator;

class LircInput {
  public:
    // How long the first connection to lircd may take.
    static constexpr int kConnectLimitMs = 3000;
    // The pause between tries while lircd is away: long enough not to load
    // a machine whose lircd is gone for good, short enough that a restarted
    // lircd is picked up before anyone wonders.
    static constexpr int kRetryMs = 2000;

    // name: the program name of the lircrc entries (-n). Commands run with
    // child_mask as their signal mask. The strings must outlive the input.
    LircInput(Attenuator& attenuator, const char* name, const char* lircd_socket,
              const sigset_t& child_mask, int retry_ms = kRetryMs);
    ~LircInput();  // release()
    LircInput(const LircInput&) = delete;
    LircInput& operator=(const LircInput&) = delete;

    // lirc_init(name, 1); false after "Failed to Initialize lirc", also
    // when lircd has not accepted within limit_ms, and quietly when a stop
    // signal came. The descriptor stays liblirc_client's (lirc_deinit
    // closes it, and lirc_code2char matches the program name lirc_init
    // keeps), but the daemon reads it itself: lirc_nextcode's buffer grows
    // without bound, and its read position outlives lirc_deinit.
    bool connect(const StartupWait& wait, int limit_ms = kConnectLimitMs);
    // lirc_readconfig(path) (null: liblirc_client's default file), once it
    // has succeeded within the limits in a child (parse_child.h); false
    // when liblirc_client refuses the file, for a directory, past a limit
    // (each with a report) and quietly when a stop signal came.
    bool read_lircrc(const char* path, const StartupWait& wait, const ParseLimits& limits = {});
    const lirc_config* lircrc() const { return lircrc_; }
    // lirc_freeconfig, then lirc_deinit.
    void release();

    // The descriptor to wait on; -1 while not connected.
    int watch_fd() const;
    enum class Answer { go_on, stop };
    // One read from lircd, and every whole key event line in it dispatched;
    // one read a step, so a flood from lircd cannot starve the control
    // clients. stop when lirc_code2char reports a failure (reported; see
    // failed()). End of stream from lircd is reported once and starts the
    // tries of reconnect().
    Answer take_keys();
    // take_keys has stopped the daemon on a failure: its exit status is 1.
    bool failed() const { return failed_; }
    // While lircd is away: connects again when a try is due, and gives the
    // time until the next try. false when connected or never connected, so
    // an idle daemon waits without a time-out.
    bool reconnect(timespec& wait);

    // CommandRunner::reap, for the event loop after each wait.
    void reap_commands() { commands_.reap(); }
    const CommandRunner& commands() const { return commands_; }

    // "hardware_control" for a key event line: the first of KEY_VOLUMEUP,
    // KEY_VOLUMEDOWN and KEY_MUTE found anywhere in it (the remote's name
    // included) acts on the attenuator. false when it names none.
    bool hardware_control(const char* line);

  private:
    void take_connection(int fd);
    void lose_connection();
    bool connect_again();
    int dispatch(char* code);

    Attenuator& attenuator_;
    const char* name_;
    const char* lircd_socket_;
    int retry_ms_;
    lirc_config* lircrc_ = nullptr;
    int fd_ = -1;  // liblirc_client's; it closes it
    enum class Link { off, connected, away };
    Link link_ = Link::off;
    timespec next_try_{};  // CLOCK_MONOTONIC, while away
    KeyLineCutter key_lines_;
    CommandRunner commands_;
    bool failed_ = false;
};
