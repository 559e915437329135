// The attenuator board: six step relays and the mute relay behind one I2C
// expander, four buttons behind another, whose interrupt line falls with
// every press. One interface, one file per backend: linux_board.cc (the
// real board through the kernel) and sim_board.cc (everything visible in a
// directory). Which one runs is chosen once, in main.
#pragma once

#include <cstdint>

class EdgeWatch;

// Told of each falling edge of the interrupt line, on the board's edge
// thread: one call per edge, in order, never overlapping.
class ButtonHandler {
  public:
    virtual void on_button_edge() = 0;

  protected:
    ~ButtonHandler() = default;
};

class Board {
  public:
    virtual ~Board() = default;

    // The board and both expander handles: false when the board cannot be
    // used, and every transfer then fails. An expander that does not open fails each
    // transfer to it.
    virtual bool set_up() = 0;
    // One byte to the relay expander: 0, or -1 with errno.
    virtual int write_relays(uint8_t byte) = 0;
    // The button expander's port byte, or -1 with errno.
    virtual int read_buttons() = 0;
    // Hands each falling edge of the interrupt line to handler, on watch's
    // thread until the watch is stopped; false with errno
    // when the line cannot be had. Needs no set_up: the interrupt does not
    // depend on the expanders. The board must outlive the watch.
    virtual bool watch_buttons(ButtonHandler& handler, EdgeWatch& watch) = 0;
};

// TESSVOLD_BOARD: unset, empty or "linux" is the real board, "sim:DIR" the
// simulated one; anything else is no board at all.
struct BoardChoice {
    enum class Kind { linux, sim, unknown };
    Kind kind = Kind::linux;
    const char* text = "";  // TESSVOLD_BOARD as given
    const char* sim_dir = nullptr;
    const char* i2c_device = "/dev/i2c-1";  // TESSVOLD_I2C_DEVICE
};

BoardChoice choose_board(const char* board_variable, const char* i2c_device_variable);
