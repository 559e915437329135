/*
 * Gives ALSA programs a private home and configuration directory and runs them there, either to
 * their end or in the background. The constructor writes the asoundrc before a client can start,
 * and each start passes an environment that points to it and to the daemon's socket. EventWatcher
 * holds one background probe whose output goes to a file; its waits reread that file until the
 * wanted line turns up or the time is over.
 */
#include "alsa_clients.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace tt {

AlsaClients::AlsaClients(const ScopedTempDir& dir, std::string socket_path,
                         const std::string& extra)
    : home_(dir.file("alsa")), socket_path_(std::move(socket_path)) {
    // Parents come first, since mkdir makes one level at a time. An existing directory is
    // accepted, so a second AlsaClients on the same directory gets past this step.
    for (const std::string& d : {home_, home_ + "/config", home_ + "/config/alsa"}) {
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
            throw std::runtime_error("mkdir " + d);
        }
    }
    // The plugin by its own path: ALSA's plugin folder stays the machine's,
    // so its other plugins still load. Copies, for a client of another user
    // who may not reach the build tree.
    write_file(home_ + "/config/alsa/asoundrc",
               "ctl_type.tessvol { lib \"" + copy_for_others(home_, TESSVOL_ALSA_PLUGIN) +
                   "\" }\n<" + copy_for_others(home_, TESSVOL_ALSA_CONF) + ">\n" + extra);
}

Env AlsaClients::own_env() const {
    return {
        {"XDG_CONFIG_HOME", home_ + "/config"},
        {"HOME", home_},
        {"TESSVOLD_SOCKET", socket_path_},
    };
}

Env AlsaClients::env() const {
    Env env = own_env();
    // An empty runtime path means there is nothing to preload, and the result is then the same as
    // own_env.
    if (const std::string preload = TESSVOL_SANITIZER_RUNTIME; !preload.empty()) {
        env.emplace_back("LD_PRELOAD", preload);
        // The leaks of programs not ours are not this test's business.
        env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1:abort_on_error=1");
    }
    return env;
}

bool AlsaClients::system_clients() {
    return TESSVOL_SYSTEM_CLIENTS != 0;
}

ProcessResult AlsaClients::amixer(const std::vector<std::string>& args,
                                  const std::string& device) const {
    std::vector<std::string> argv{"amixer", "-D", device};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env());
}

ProcessResult AlsaClients::probe(const std::vector<std::string>& args,
                                 const std::string& device) const {
    std::vector<std::string> argv{CTL_PROBE_BIN, device};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, own_env());
}

pid_t AlsaClients::spawn_probe(const std::vector<std::string>& args, const std::string& output,
                               const std::string& device) const {
    std::vector<std::string> argv{CTL_PROBE_BIN, device};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_background(argv, output, own_env());
}

EventWatcher::EventWatcher(const AlsaClients& alsa, const std::string& output,
                           const std::string& device)
    : output_(output) {
    pid_ = spawn_background({CTL_PROBE_BIN, device, "watch"}, output_, alsa.own_env());
    // A throw here skips the destructor, but there is no child to stop.
    if (pid_ < 0) throw std::runtime_error("cannot start ctl_probe");
}

EventWatcher::~EventWatcher() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        // Reaps the killed child, so no zombie is left.
        waitpid(pid_, &status, 0);
    }
}

std::vector<std::string> EventWatcher::lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(output_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string EventWatcher::wait_ready(std::chrono::milliseconds timeout) const {
    std::string ready;
    wait_until(
        [&] {
            for (const std::string& l : lines()) {
                if (l.rfind("ready ", 0) == 0) ready = l;
            }
            // A probe that ended without the line stops the wait early; the result is then empty,
            // as it is after a timeout.
            return !ready.empty() || !running();
        },
        timeout);
    return ready;
}

bool EventWatcher::wait_for_line(const std::string& line, size_t after,
                                 std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            const std::vector<std::string> all = lines();
            // The size test keeps begin() + after inside the vector.
            return all.size() > after &&
                   std::find(all.begin() + static_cast<long>(after), all.end(), line) != all.end();
        },
        timeout);
}

bool EventWatcher::running() const {
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped by the destructor, so its pid can't be reused
    // while this object holds it. With WNOHANG a child that still runs gives success and si_pid 0.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return info.si_pid == 0;
}

}  // namespace tt
