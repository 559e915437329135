// A real impostor at a control socket path: socat listening there as
// another user, answering "SUCCESS" at once to every connection and keeping
// what clients send, as anyone may do at a path in a directory every user
// can write (/tmp/tess).
#pragma once

#include <sys/types.h>

#include <string>

namespace tt {

// Why impostor tests cannot run here (not root, no setpriv or socat), or "".
std::string impostor_unavailable();

class Impostor {
  public:
    // Starts socat as uid (its group the same number), its output in
    // DIR/impostor.out and what clients send in DIR/impostor.received (DIR
    // must let uid write); listening() tells whether it came up.
    Impostor(const std::string& socket_path, uid_t uid, const std::string& dir);
    ~Impostor();  // kills it
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;

    // The socket is bound and takes connections (waits up to 10 s), or
    // socat ended.
    bool listening() const;
    // socat has ended (it could not bind); waits up to 10 s.
    bool ended();
    std::string output() const;
    // Every byte clients have sent it so far.
    std::string received() const;

  private:
    std::string path_;
    std::string dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace tt
