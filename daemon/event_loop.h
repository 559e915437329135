// The main thread's loop: the control socket, its clients, the lircd
// client connection and the kernel's input devices, all waited on with
// pselect.
#pragma once

#include <signal.h>

class ControlServer;
class InputDevices;
class LircInput;

// Runs until a stop is requested or the LIRC step answers stop. lirc is
// null while LIRC handling is off. wait_mask is take_loop_signals()'s.
void run_event_loop(ControlServer& server, LircInput* lirc, InputDevices& inputs,
                    const sigset_t& wait_mask);
