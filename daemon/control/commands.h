// The control protocol: one request text in, one reply text out, through
// one table of command words.
#pragma once

#include <cstddef>

#include "common/state.h"
#include "core/attenuator.h"

// The longest request: what one read of the control socket takes.
constexpr size_t kMaxRequest = 1024;
// The most clients the control socket serves at once, watchers among them.
constexpr int kMaxClients = 30;

// What handle_request returns for WATCH: no text to send, the connection
// becomes a watch stream (the control server's part).
extern const char kStartWatch[];

// request: writable and zero-terminated (at most kMaxRequest bytes and the
// zero); altered on the way. Returns "SUCCESS", "FAILURE", kStartWatch, or
// request itself holding a decimal number or a status.
const char* handle_request(Attenuator& attenuator, char* request);

// "<step> <mute>", as GET_STATUS answers and each WATCH line carries before
// its line end, into out (kStatusRoom bytes at least) with a zero after
// it; returns its length. The protocol library's writer.
constexpr size_t kStatusRoom = 8;
static_assert(kStatusRoom >= kStatusSize);
size_t format_status(char* out, AttenuatorState state);
