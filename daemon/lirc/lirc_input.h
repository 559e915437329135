// Remote-control input: the connection to lircd, the lircrc configuration,
// and what each config string of a key does: the remote's volume and mute
// keys act on the attenuator ("hardware_control"), any other string is a
// shell command. liblirc_client keeps one connection per process: make one
// LircInput.
#pragma once

#include <signal.h>
#include <time.h>

#include "lirc/key_lines.h"

struct lirc_config;
class Attenuator;

class LircInput {
  public:
    // name: the program name of the lircrc entries (-n). Commands run with
    // child_mask as their signal mask. The strings must outlive the input.
    LircInput(Attenuator& attenuator, const char* name, const char* lircd_socket,
              const sigset_t& child_mask);
    ~LircInput();  // release()
    LircInput(const LircInput&) = delete;
    LircInput& operator=(const LircInput&) = delete;

    // lirc_init(name, 1); false after "Failed to Initialize lirc". The
    // descriptor stays liblirc_client's (lirc_deinit closes it, and
    // lirc_code2char matches the program name lirc_init keeps), but the
    // daemon reads it itself: lirc_nextcode's buffer grows without bound,
    // and its read position outlives lirc_deinit.
    bool connect();
    // lirc_readconfig(path) (null: liblirc_client's default file); false
    // when liblirc_client refuses the file.
    bool read_lircrc(const char* path);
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

    // Collects every shell command that has ended (the daemon has no other
    // children); their exit statuses are not looked at. For the event loop
    // after each wait: an ended command's SIGCHLD ends the wait, and while
    // none runs this costs nothing.
    void reap_commands();

    // "hardware_control" for a key event line: the first of KEY_VOLUMEUP,
    // KEY_VOLUMEDOWN and KEY_MUTE found anywhere in it (the remote's name
    // included) acts on the attenuator. false when it names none.
    bool hardware_control(const char* line);

  private:
    void take_connection(int fd);
    void lose_connection();
    bool connect_again();
    int dispatch(char* code);
    void run_command(const char* command);

    Attenuator& attenuator_;
    const char* name_;
    const char* lircd_socket_;
    sigset_t child_mask_;
    lirc_config* lircrc_ = nullptr;
    int fd_ = -1;  // liblirc_client's; it closes it
    enum class Link { off, connected, away };
    Link link_ = Link::off;
    timespec next_try_{};  // CLOCK_MONOTONIC, while away
    KeyLineCutter key_lines_;
    bool failed_ = false;
    int commands_running_ = 0;  // started and not yet reaped
};
