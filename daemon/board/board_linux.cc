// Placeholder until the Linux backend lands.
#include <cerrno>

#include "board/backend.h"

namespace {
int fail_setup(const char*) { return errno = ENODEV, -1; }
int fail_int(int) { return errno = ENODEV, -1; }
int fail_write(int, int) { return errno = ENODEV, -1; }
int fail_isr(int, int, void (*)()) { return errno = ENODEV, -1; }
}  // namespace

const board_backend linux_board = {fail_setup, fail_int, fail_int, fail_write, fail_isr};
