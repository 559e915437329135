// Real ALSA clients (amixer, ctl_probe, mpd) that find this build's plugin
// and the project's 50-tessvol.conf through a configuration of the test's
// own: XDG_CONFIG_HOME and HOME in its directory, where the plugin is named
// by its path. The machine's ALSA configuration is never touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace tt {

class AlsaClients {
  public:
    // Writes DIR/alsa/config/alsa/asoundrc: 50-tessvol.conf, then `extra`
    // (more ALSA definitions). The clients' TESSVOLD_SOCKET is socket_path.
    AlsaClients(const ScopedTempDir& dir, std::string socket_path, const std::string& extra = "");

    // For the system's programs that load the plugin (amixer, mpd). In
    // sanitizer builds the sanitizer's runtime is preloaded: the plugin
    // needs it and those programs do not bring it.
    Env env() const;
    // For this build's own programs (ctl_probe).
    Env own_env() const;
    ProcessResult amixer(const std::vector<std::string>& args,
                         const std::string& device = "tessvol") const;
    // tests/mixer/ctl_probe DEVICE ARGS...
    ProcessResult probe(const std::vector<std::string>& args,
                        const std::string& device = "tessvol") const;
    // The same in the background, its output in a file: its pid, or -1.
    pid_t spawn_probe(const std::vector<std::string>& args, const std::string& output,
                      const std::string& device = "tessvol") const;

    // Whether the system's amixer and mpd can load this build's plugin (not
    // in a ThreadSanitizer build).
    static bool system_clients();

    const std::string& home() const { return home_; }

  private:
    std::string home_;
    std::string socket_path_;
};

// ctl_probe DEVICE watch in the background, its output in a file.
class EventWatcher {
  public:
    EventWatcher(const AlsaClients& alsa, const std::string& output,
                 const std::string& device = "tessvol");
    ~EventWatcher();  // stops it
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    // Waits for "ready ..." (the handle open and subscribed): the line.
    std::string wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for a line that appeared after the first `after` lines.
    bool wait_for_line(const std::string& line, size_t after,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<std::string> lines() const;
    bool running() const;

  private:
    std::string output_;
    pid_t pid_ = -1;
};

}  // namespace tt
