/*
 * Turns the two environment settings into a BoardChoice and builds the matching backend inside the
 * caller's BoardStorage. open_board gives back a reference into that storage, which must therefore
 * outlive the use of the board. An unknown choice gets NoBoard, whose operations each fail with
 * errno set.
 */
#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/backends.h"

bool NoBoard::set_up() {
    errno = ENODEV;
    return false;
}

int NoBoard::write_relays(uint8_t) {
    return errno = EBADF, -1;
}

int NoBoard::read_buttons() {
    return errno = EBADF, -1;
}

bool NoBoard::watch_buttons(ButtonHandler&, EdgeWatch&) {
    errno = ENODEV;
    return false;
}

BoardChoice choose_board(const char* board_variable, const char* i2c_device_variable) {
    BoardChoice choice;
    // An empty override keeps the default device.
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
        // For "sim:/tmp/b" this points at "/tmp/b" within the given string, which must stay alive
        // as long as the choice is used.
        choice.sim_dir = board_variable + 4;
    } else {
        choice.kind = BoardChoice::Kind::unknown;
    }
    return choice;
}

Board& open_board(const BoardChoice& choice, BoardStorage& storage) {
    switch (choice.kind) {
        case BoardChoice::Kind::linux:
            return storage.linux_board.emplace(choice.i2c_device);
        case BoardChoice::Kind::sim:
            return storage.sim_board.emplace(choice.sim_dir);
        case BoardChoice::Kind::unknown:
            break;
    }
    std::fprintf(stderr, "Unknown board backend TESSVOLD_BOARD=%s (linux or sim:DIR)\n",
                 choice.text);
    return storage.no_board.emplace();
}
