// The real board through the kernel's own interfaces, no wiringPi needed:
// the expanders through i2c-dev, the interrupt line (BCM GPIO 24, named
// GPIO24, on any /dev/gpiochip*) through the GPIO character device (v2
// uAPI).
#pragma once

#include <limits.h>

#include "board/board.h"
#include "board/edge_watch.h"
#include "common/unique_fd.h"

class LinuxBoard final : public Board, private EdgeReader {
  public:
    // bus: the I2C bus device, /dev/i2c-1 on a Pi; it must outlive the board.
    explicit LinuxBoard(const char* bus) : bus_(bus) {}

    // Fails when the bus device is no I2C bus or the GPIO line is missing,
    // so a machine without the board behaves like a failed board set-up.
    bool set_up() override;
    int write_relays(uint8_t byte) override;
    int read_buttons() override;
    bool watch_buttons(ButtonHandler& handler, EdgeWatch& watch) override;

  private:
    bool read_edges(int fd, ButtonHandler& handler) override;
    bool find_line();

    const char* bus_;
    char chip_[PATH_MAX] = {};  // holding the interrupt line; empty until found
    unsigned line_offset_ = 0;
    unique_fd relays_;
    unique_fd buttons_;
};
