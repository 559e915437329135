/*
 * Runs socat under another user id at a control socket path, so a test can see how clients treat a
 * foreign listener and read back what they sent. The constructor only launches the process, so
 * listening() has to hold before a test relies on it. The destructor and ended() share pid_ and
 * reaped_, which keep the child from being collected twice.
 */
#include "impostor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unix_address.h"
#include "common/unix_connect.h"
#include "harness.h"

namespace tt {

namespace {

bool accepts(const std::string& path) {
    UnixAddress address;
    if (!address.assign(path)) return false;
    const int fd = connect_unix_once(address);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

std::string impostor_unavailable() {
    if (geteuid() != 0) return "needs root to run the impostor and the daemon as other users";
    if (!on_path("setpriv")) return "setpriv (util-linux) is not installed";
    if (!on_path("socat")) return "socat is not installed";
    return "";
}

Impostor::Impostor(const std::string& socket_path, uid_t uid, const std::string& dir)
    : path_(socket_path), dir_(dir) {
    const std::string id = std::to_string(uid);
    // setpriv replaces itself with socat, so pid_ is the listener's own pid. With fork, a child
    // serves each connection and appends to the one received file.
    pid_ = spawn_background({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "socat",
                             "UNIX-LISTEN:" + path_ + ",fork",
                             "SYSTEM:printf SUCCESS; cat >>" + dir_ + "/impostor.received"},
                            dir_ + "/impostor.out");
}

std::string Impostor::output() const {
    return read_file(dir_ + "/impostor.out");
}

std::string Impostor::received() const {
    return read_file(dir_ + "/impostor.received");
}

Impostor::~Impostor() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Impostor::listening() const {
    return pid_ > 0 && wait_until([&] { return accepts(path_); });
}

bool Impostor::ended() {
    if (pid_ <= 0 || reaped_) return true;
    // Reaping frees the pid, so the flag keeps the destructor from signalling a number that may
    // since belong to another process.
    reaped_ = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    return reaped_;
}

}  // namespace tt
