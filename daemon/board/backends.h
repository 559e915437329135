// The backends side by side, and the choice among them: made once, in main,
// in storage of main's own (no heap).
#pragma once

#include <optional>

#include "board/board.h"
#include "board/linux_board.h"
#include "board/sim_board.h"

// What a daemon without a known backend has: nothing opens.
class NoBoard final : public Board {
  public:
    bool set_up() override;
    int write_relays(uint8_t byte) override;
    int read_buttons() override;
    bool watch_buttons(ButtonHandler& handler, EdgeWatch& watch) override;
};

// Room for each backend; one is made.
struct BoardStorage {
    std::optional<LinuxBoard> linux_board;
    std::optional<SimBoard> sim_board;
    std::optional<NoBoard> no_board;
};

// The chosen backend, made in storage; for an unknown choice, reported on
// standard error, a board whose set-up and interrupt fail.
Board& open_board(const BoardChoice& choice, BoardStorage& storage);
