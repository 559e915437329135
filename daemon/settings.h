// The daemon's settings beyond the path overrides: TESSVOLD_ variables,
// read once at start and checked before the board, the socket or the
// state file is touched. Unset or empty means the default.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "core/relay_byte.h"
#include "input/input_spec.h"

struct Settings {
    int max_step = kMaxStep;            // TESSVOLD_MAX_STEP: no input goes above it
    std::optional<int> start_max;       // TESSVOLD_START_MAX: a stored step above it starts there
    bool start_muted = false;           // TESSVOLD_START_MUTED=1
    std::optional<gid_t> socket_group;  // TESSVOLD_SOCKET_GROUP: the socket's group, mode 0660
    std::vector<InputSpec> inputs;      // TESSVOLD_INPUT: knobs and volume keys
};

// False after a line on standard error that names the first bad variable
// and its value.
bool read_settings(Settings& settings);

// The step the daemon starts at: the stored one, held to TESSVOLD_START_MAX
// (the attenuator holds it to the limit).
int start_step(const Settings& settings, int stored_step);
