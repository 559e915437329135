// Key simulation: the remote definitions from lircd.conf, and the command
// connections over which a button has lircd SIMULATE a key, which lircd
// then sends to every client as if the remote had sent it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "lirc/lircd_reply.h"
#include "lirc/parse_child.h"

struct SimulatedKey {
    std::string name;  // in the letter case of lircd.conf
    uint64_t code;
};

class KeySimulator {
  public:
    // How long one press may take with lircd: connecting, sending, the reply.
    static constexpr int kLimitMs = 3000;
    // Presses that may wait behind the one lircd is answering.
    static constexpr int kWaiting = 4;

    // lircd_socket must outlive the simulator.
    explicit KeySimulator(const char* lircd_socket, int limit_ms = kLimitMs);
    ~KeySimulator();  // stop()
    KeySimulator(const KeySimulator&) = delete;
    KeySimulator& operator=(const KeySimulator&) = delete;

    // LIRC's parser on the lircd.conf at path, in a child (parse_child.h):
    // false after "Failed to open lircd.config file" or "Failed to read
    // Remote configuration" (with why, when it was a limit), or quietly
    // when a stop signal came.
    bool load_remotes(const char* path, const StartupWait& wait, const ParseLimits& limits = {});
    // The key of that name (in any letter case) of the first remote, or
    // null; also null before the remotes are loaded.
    const SimulatedKey* find_key(const char* name) const;
    // The first remote's name, "(none)" without remotes.
    const char* remote_name() const;

    // Whether lircd's command socket takes a connection now; on failure
    // reports why ("Could not connect to socket" ...). Each press connects
    // anew: a connection lircd's key broadcasts would fill while nobody
    // reads it stalls lircd for every client.
    bool connect();
    // Has lircd simulate key of the first remote, on a connection of its
    // own; gives up after the limit. Failures are reported.
    void simulate(const SimulatedKey& key);

    // A thread of its own for presses, so that a lircd slow to answer holds
    // up no other button. start() is false with errno; stop() ends the
    // exchange in progress at once and drops what waits.
    bool start();
    void stop();
    // Hands key to the thread; false (nothing done) while kWaiting presses
    // already wait, or without the thread.
    bool queue(const SimulatedKey& key);

  private:
    static void* run(void* simulator);
    void take_presses();

    const char* lircd_socket_;
    int limit_ms_;
    std::vector<SimulatedKey> keys_;
    std::string remote_;
    uint64_t pre_data_ = 0;
    bool loaded_ = false;
    LircdReplyReader replies_;
    char command_[257] = {};  // the SIMULATE line being sent

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work_ = PTHREAD_COND_INITIALIZER;
    const SimulatedKey* waiting_[kWaiting] = {};  // a ring, under lock_
    int first_ = 0;
    int count_ = 0;
    bool stopping_ = false;
    bool running_ = false;
    unique_fd cancel_;  // eventfd: readable once stop() has begun
    pthread_t thread_{};
};
