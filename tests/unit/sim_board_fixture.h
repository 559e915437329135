// The simulated board in a temporary directory of the test's own, with the
// attenuator back at its start state (step 31, sound on).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "attenuator.h"
#include "board/board.h"
#include "harness.h"

class SimBoardTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("TESSVOLD_BOARD", board.board_env().c_str(), 1), 0);
        ASSERT_GE(wiringPiSetup(), 0);
        // Never closed, as in the daemon: the board tells its handles apart
        // by descriptor number.
        relay = wiringPiI2CSetup(relayAddr);
        ASSERT_GE(relay, 0);
        attenuator_reset_for_test();
    }

    std::vector<uint8_t> bytes() const { return board.relay_bytes(); }
    // Bytes written since the mark.
    std::vector<uint8_t> bytes_since(size_t mark) const {
        const std::vector<uint8_t> all = bytes();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }

    tt::ScopedTempDir dir;
    tt::SimBoard board{dir.file("board")};
    int relay = -1;
};
