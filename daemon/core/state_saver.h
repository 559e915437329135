// Stores the volume step once it has stayed unchanged for a while after a
// change, so a power cut (the usual way a hi-fi Pi is switched off) loses
// at most the last few seconds. Shut-down still stores the step as before.
#pragma once

#include <pthread.h>
#include <time.h>

#include "core/attenuator.h"

class StateFile;

// How long a step stays unchanged before it is stored.
constexpr timespec kSaveQuietTime{2, 0};

class StateSaver final : public AttenuatorListener {
  public:
    // saved_step: the step the file holds now.
    StateSaver(const StateFile& file, int saved_step, timespec quiet = kSaveQuietTime);
    ~StateSaver();  // stops
    StateSaver(const StateSaver&) = delete;
    StateSaver& operator=(const StateSaver&) = delete;

    // Starts the saver thread; reports a failure, after which the step is
    // stored at shut-down only. After detaching: threads do not survive
    // fork.
    bool start();
    // Stops and joins the thread; a pending save is dropped (shut-down
    // stores).
    void stop();

    // A change of step (re)starts the quiet time; mute is not stored. No-op
    // while not started.
    void attenuator_changed(AttenuatorState before, AttenuatorState after) override;

  private:
    static void* run(void* saver);
    void save_when_quiet();

    const StateFile& file_;
    const timespec quiet_;
    // pthread and clock_gettime rather than std::thread and std::chrono:
    // the daemon needs none of libstdc++'s threads, which cost resident
    // pages.
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_;  // on CLOCK_MONOTONIC
    pthread_t thread_{};
    bool running_ = false;
    bool stopping_ = false;
    bool pending_ = false;
    timespec due_{};  // CLOCK_MONOTONIC
    int step_;        // the latest step
    int last_saved_;
};
