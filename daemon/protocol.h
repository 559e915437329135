// The control protocol: one request text in, one reply text out.
#pragma once

// data: writable, zero-terminated request (the request buffer, 1025 bytes);
// altered on the way. Returns "SUCCESS", "FAILURE", or data itself holding
// a decimal number.
char* process_hw_input(char* data);
