// The control protocol: one request text in, one reply text out, through
// one table of command words.
#pragma once

#include <cstddef>

class Attenuator;

// The longest request: what one read of the control socket takes.
constexpr size_t kMaxRequest = 1024;

// request: writable and zero-terminated (at most kMaxRequest bytes and the
// zero); altered on the way. Returns "SUCCESS", "FAILURE", or request
// itself holding a decimal number.
const char* handle_request(Attenuator& attenuator, char* request);
