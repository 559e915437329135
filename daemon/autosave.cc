#include "autosave.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>

#include "attenuator.h"
#include "monotonic.h"
#include "state_file.h"

// pthread and clock_gettime rather than std::thread and std::chrono: the
// daemon needs none of libstdc++'s threads, which cost resident pages.
namespace {

pthread_mutex_t saver_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t saver_wake;  // on CLOCK_MONOTONIC, made by start_autosave
pthread_t saver;
bool running = false;
bool stopping = false;
bool pending = false;
timespec due;  // CLOCK_MONOTONIC
int last_saved = -1;

void* saver_main(void*) {
    pthread_mutex_lock(&saver_lock);
    while (!stopping) {
        // No time-out unless a save is pending: an idle daemon never wakes.
        if (!pending) {
            pthread_cond_wait(&saver_wake, &saver_lock);
            continue;
        }
        // A change while waiting moves `due` on; the next pass sees it.
        if (before(monotonic_now(), due)) {
            pthread_cond_timedwait(&saver_wake, &saver_lock, &due);
            continue;
        }
        pending = false;
        pthread_mutex_unlock(&saver_lock);
        // Outside our lock: the attenuator calls in here with its own held.
        const int step = ra_vol_get();
        if (step != last_saved) {
            saveVol(step);
            last_saved = step;
        }
        pthread_mutex_lock(&saver_lock);
    }
    pthread_mutex_unlock(&saver_lock);
    return nullptr;
}

}  // namespace

bool start_autosave(int saved_step) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&saver_wake, &attr);
    pthread_condattr_destroy(&attr);

    pthread_mutex_lock(&saver_lock);
    last_saved = saved_step;
    stopping = false;
    pending = false;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    running = pthread_create(&saver, nullptr, saver_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_mutex_unlock(&saver_lock);
    if (!running) {
        std::fputs("Cannot start the state saver; the step is stored at shut-down only\n", stderr);
    }
    return running;
}

void autosave_step_changed() {
    pthread_mutex_lock(&saver_lock);
    if (running) {
        due = monotonic_now();
        due.tv_sec += kAutosaveQuietSeconds;
        // A saver already waiting for a due time finds the later one itself
        // when it wakes: a burst of changes wakes it once, not once a change.
        if (!pending) pthread_cond_signal(&saver_wake);
        pending = true;
    }
    pthread_mutex_unlock(&saver_lock);
}

void stop_autosave() {
    pthread_mutex_lock(&saver_lock);
    const bool was_running = running;
    if (was_running) {
        stopping = true;
        running = false;
        pthread_cond_signal(&saver_wake);
    }
    pthread_mutex_unlock(&saver_lock);
    if (was_running) pthread_join(saver, nullptr);
}
