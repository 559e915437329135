// The mixer plugin's piece that needs no daemon: telling a handle's own
// echoes from other changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/state.h"
#include "own_changes.h"

namespace {

TEST(MixerOwnChanges, EchoesOfOwnWritesInOrderAreNoNews) {
    OwnChanges own;
    // A slider moved 32, 33, 32: each echo is known, none is news.
    own.expect({32, false}, 0);
    own.expect({33, false}, 0);
    own.expect({32, false}, 0);
    EXPECT_TRUE(own.is_echo({32, false}, 1));
    EXPECT_TRUE(own.is_echo({33, false}, 1));
    EXPECT_TRUE(own.is_echo({32, false}, 1));
    EXPECT_EQ(own.expected(), 0u);
    // Nothing expected: every line is news.
    EXPECT_FALSE(own.is_echo({32, false}, 1));
}

TEST(MixerOwnChanges, SkippedLinesTakeTheEchoesBeforeThemAlong) {
    OwnChanges own;
    own.expect({40, false}, 0);  // SET_VOLUME while muted...
    own.expect({40, true}, 0);   // ...and SET_MUTE=1 after it
    // A slow stream may carry only the last state.
    EXPECT_TRUE(own.is_echo({40, true}, 1));
    EXPECT_EQ(own.expected(), 0u);
}

TEST(MixerOwnChanges, AnotherChangeIsNewsAndEndsTheEchoesExpected) {
    OwnChanges own;
    own.expect({32, false}, 0);
    own.expect({33, false}, 0);
    EXPECT_TRUE(own.is_echo({32, false}, 1));
    // The remote went a step up in between: news, and the echo still
    // expected is older than it, so the next line is news too.
    EXPECT_FALSE(own.is_echo({33, true}, 1));
    EXPECT_FALSE(own.is_echo({33, false}, 1));
}

TEST(MixerOwnChanges, AnEchoThatNeverCameIsGivenUp) {
    OwnChanges own;
    own.expect({20, false}, 0);
    // Much later someone sets the same state: news, not a late echo.
    EXPECT_FALSE(own.is_echo({20, false}, OwnChanges::kEchoTimeoutMs + 1));
    own.expect({21, false}, 0);
    EXPECT_TRUE(own.is_echo({21, false}, OwnChanges::kEchoTimeoutMs));
}

TEST(MixerOwnChanges, KeepsTheNewestWhenFull) {
    OwnChanges own;
    for (int step = 0; step < static_cast<int>(OwnChanges::kCapacity) + 2; ++step) {
        own.expect({step, false}, 0);
    }
    EXPECT_EQ(own.expected(), OwnChanges::kCapacity);
    EXPECT_TRUE(own.is_echo({static_cast<int>(OwnChanges::kCapacity) + 1, false}, 1));
}

}  // namespace
