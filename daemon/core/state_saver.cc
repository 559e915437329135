#include "core/state_saver.h"

#include <signal.h>

#include <cstdio>

#include "common/clock.h"
#include "core/state_file.h"

StateSaver::StateSaver(const StateFile& file, int saved_step, timespec quiet)
    : file_(file), quiet_(quiet), step_(saved_step), last_saved_(saved_step) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake_, &attr);
    pthread_condattr_destroy(&attr);
}

StateSaver::~StateSaver() {
    stop();
    pthread_cond_destroy(&wake_);
    pthread_mutex_destroy(&lock_);
}

bool StateSaver::start() {
    pthread_mutex_lock(&lock_);
    stopping_ = false;
    pending_ = false;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    running_ = pthread_create(&thread_, nullptr, run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    const bool started = running_;
    pthread_mutex_unlock(&lock_);
    if (!started) {
        std::fputs("Cannot start the state saver; the step is stored at shut-down only\n", stderr);
    }
    return started;
}

void StateSaver::stop() {
    pthread_mutex_lock(&lock_);
    const bool was_running = running_;
    if (was_running) {
        stopping_ = true;
        running_ = false;
        pthread_cond_signal(&wake_);
    }
    pthread_mutex_unlock(&lock_);
    if (was_running) pthread_join(thread_, nullptr);
}

void StateSaver::attenuator_changed(AttenuatorState before, AttenuatorState after) {
    if (before.step == after.step) return;
    pthread_mutex_lock(&lock_);
    step_ = after.step;
    if (running_) {
        due_ = later(monotonic_now(), quiet_);
        // A saver already waiting for a due time finds the later one itself
        // when it wakes: a burst of changes wakes it once, not once a change.
        if (!pending_) pthread_cond_signal(&wake_);
        pending_ = true;
    }
    pthread_mutex_unlock(&lock_);
}

void* StateSaver::run(void* saver) {
    static_cast<StateSaver*>(saver)->save_when_quiet();
    return nullptr;
}

void StateSaver::save_when_quiet() {
    pthread_mutex_lock(&lock_);
    while (!stopping_) {
        // No time-out unless a save is pending: an idle daemon never wakes.
        if (!pending_) {
            pthread_cond_wait(&wake_, &lock_);
            continue;
        }
        // A change while waiting moves `due_` on; the next pass sees it.
        if (before(monotonic_now(), due_)) {
            pthread_cond_timedwait(&wake_, &lock_, &due_);
            continue;
        }
        pending_ = false;
        const int step = step_;
        pthread_mutex_unlock(&lock_);
        // Outside the lock: a change must never wait for the disk.
        if (step != last_saved_) {
            file_.store_step(step);
            last_saved_ = step;
        }
        pthread_mutex_lock(&lock_);
    }
    pthread_mutex_unlock(&lock_);
}
