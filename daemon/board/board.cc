#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/edge_watch.h"
#include "board/linux_board.h"
#include "board/sim_board.h"

namespace {

// What a daemon without a known backend has: nothing opens.
class NoBoard final : public Board {
  public:
    bool set_up() override {
        errno = ENODEV;
        return false;
    }
    int write_relays(uint8_t) override { return errno = EBADF, -1; }
    int read_buttons() override { return errno = EBADF, -1; }
    std::unique_ptr<EdgeWatch> watch_buttons(ButtonHandler&) override {
        errno = ENODEV;
        return nullptr;
    }
};

}  // namespace

BoardChoice choose_board(const char* board_variable, const char* i2c_device_variable) {
    BoardChoice choice;
    if (i2c_device_variable != nullptr && i2c_device_variable[0] != '\0') {
        choice.i2c_device = i2c_device_variable;
    }
    if (board_variable == nullptr || board_variable[0] == '\0' ||
        std::strcmp(board_variable, "linux") == 0) {
        return choice;
    }
    choice.text = board_variable;
    if (std::strncmp(board_variable, "sim:", 4) == 0) {
        choice.kind = BoardChoice::Kind::sim;
        choice.sim_dir = board_variable + 4;
    } else {
        choice.kind = BoardChoice::Kind::unknown;
    }
    return choice;
}

std::unique_ptr<Board> open_board(const BoardChoice& choice) {
    switch (choice.kind) {
        case BoardChoice::Kind::linux:
            return std::make_unique<LinuxBoard>(choice.i2c_device);
        case BoardChoice::Kind::sim:
            return std::make_unique<SimBoard>(choice.sim_dir);
        case BoardChoice::Kind::unknown:
            break;
    }
    std::fprintf(stderr, "Unknown board backend TESSVOLD_BOARD=%s (linux or sim:DIR)\n",
                 choice.text);
    return std::make_unique<NoBoard>();
}
