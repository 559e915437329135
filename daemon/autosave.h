// Stores the volume step once it has stayed unchanged for a while after a
// change, so a power cut (the usual way a hi-fi Pi is switched off) loses
// at most the last few seconds. Shut-down still stores the step as before.
#pragma once

#include <time.h>

constexpr time_t kAutosaveQuietSeconds = 2;

// Starts the saver thread; saved_step is the step the state file holds now.
// Call after detaching (threads do not survive fork).
bool start_autosave(int saved_step);

// Called by the attenuator when the step changes; no-op while not started.
void autosave_step_changed();

// Stops and joins the saver; a pending save is dropped (shut-down stores).
void stop_autosave();
