// The simulated board in a temporary directory of the test's own, set up,
// with an attenuator on it at its start state (step 31, sound on).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/sim_board.h"
#include "core/attenuator.h"
#include "harness.h"

class SimBoardTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(board.set_up()); }

    std::vector<uint8_t> bytes() const { return sim.relay_bytes(); }
    // Bytes written since the mark.
    std::vector<uint8_t> bytes_since(size_t mark) const {
        const std::vector<uint8_t> all = bytes();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }

    tt::ScopedTempDir dir;
    tt::SimBoard sim{dir.file("board")};  // the directory as a test sees it
    SimBoard board{sim.dir().c_str()};
    Attenuator attenuator{board};
};
