#include "autosave.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "attenuator.h"
#include "state_file.h"

namespace {

using clock = std::chrono::steady_clock;

std::mutex saver_lock;
std::condition_variable saver_wake;
std::thread saver;
bool running = false;
bool stopping = false;
bool pending = false;
clock::time_point due;
int last_saved = -1;

void saver_main() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::unique_lock lock(saver_lock);
    while (!stopping) {
        // No time-out unless a save is pending: an idle daemon never wakes.
        if (!pending) {
            saver_wake.wait(lock);
            continue;
        }
        if (saver_wake.wait_until(lock, due) != std::cv_status::timeout || clock::now() < due) {
            continue;
        }
        pending = false;
        lock.unlock();
        // Outside our lock: the attenuator calls in here with its own held.
        const int step = ra_vol_get();
        if (step != last_saved) {
            saveVol(step);
            last_saved = step;
        }
        lock.lock();
    }
}

}  // namespace

bool start_autosave(int saved_step) {
    std::lock_guard lock(saver_lock);
    last_saved = saved_step;
    stopping = false;
    pending = false;
    try {
        saver = std::thread(saver_main);
    } catch (...) {
        std::fputs("Cannot start the state saver; the step is stored at shut-down only\n", stderr);
        return false;
    }
    running = true;
    return true;
}

void autosave_step_changed() {
    std::lock_guard lock(saver_lock);
    if (!running) return;
    due = clock::now() + kAutosaveQuiet;
    // A saver already waiting for a due time finds the later one itself
    // when it wakes: a burst of changes wakes it once, not once a change.
    if (!pending) saver_wake.notify_one();
    pending = true;
}

void stop_autosave() {
    {
        std::lock_guard lock(saver_lock);
        if (!running) return;
        stopping = true;
        running = false;
        saver_wake.notify_one();
    }
    saver.join();
}
