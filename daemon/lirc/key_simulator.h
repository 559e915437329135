// Key simulation: the remote definitions from lircd.conf and the command
// connection to lircd, over which a button has lircd SIMULATE a key, which
// lircd then sends to every client as if the remote had sent it.
#pragma once

#include <lirc/ir_remote.h>

#include "common/unix_address.h"
#include "lirc/lircd_reply.h"
#include "common/unique_fd.h"

class KeySimulator {
  public:
    // lircd_socket must outlive the simulator.
    explicit KeySimulator(const char* lircd_socket) : lircd_socket_(lircd_socket) {}
    ~KeySimulator();  // frees the keys' copy
    KeySimulator(const KeySimulator&) = delete;
    KeySimulator& operator=(const KeySimulator&) = delete;

    // LIRC's parser on the lircd.conf at path: false after "Failed to open
    // lircd.config file" or "Failed to read Remote configuration". The
    // parser's library is loaded in a child process only, which sends back
    // the first remote's name, pre_data and keys.
    bool load_remotes(const char* path);
    // The key of that name (in any letter case) of the first remote, or
    // null; also null before the remotes are loaded.
    const ir_ncode* find_key(const char* name) const;
    // The first remote's name, "(none)" without remotes.
    const char* remote_name() const;

    // Connects the command connection, waiting at most 3 seconds; on
    // failure reports why ("Could not connect to socket" ...) and returns
    // false: the next key connects again.
    bool connect();
    // Has lircd simulate key of the first remote; a connection that has
    // gone is made again first. Gives up 3 seconds after it began,
    // connecting included. Failures are reported.
    void simulate(const ir_ncode& key);
    // Closes the command connection.
    void close();

  private:
    enum class ConnectStep { ok, socket_failed, connect_failed };
    ConnectStep connect_socket(long long deadline);

    const char* lircd_socket_;
    // One block from load_remotes: the keys, a last one with a null name,
    // then the names, the remote's first. Null before a load.
    ir_ncode* keys_ = nullptr;
    const char* remote_ = nullptr;
    ir_code pre_data_ = 0;
    unique_fd connection_;
    // A live connection to lircd; false before the first connect, after a
    // failed one and once lircd has gone away.
    bool connected_ = false;
    LircdReplyReader replies_;
    char command_[257] = {};  // the SIMULATE line being sent
};
