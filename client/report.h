// tessctl's reports of an exchange with the daemon that failed, one line on
// standard error each.
#pragma once

#include "common/control_socket.h"

// How long the daemon has to answer: a daemon that is stopped or hung must
// not hold a script for ever; one that works answers in milliseconds.
constexpr int kReplySeconds = 5;

// err: the negative errno an exchange ended with; failure: what its connect
// found.
void report_exchange_failure(const ControlSocket& socket, const ConnectFailure& failure, int err);
