/*
 * Pins the pauses that Backoff hands out up to its cap and after a reset.
 */
#include "common/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Backoff, DoublesUpToTheLongestUntilReset) {
    Backoff backoff(250, 2000);
    std::vector<long long> pauses;
    for (int i = 0; i < 6; ++i) pauses.push_back(backoff.next_ms());
    EXPECT_EQ(pauses, (std::vector<long long>{250, 500, 1000, 2000, 2000, 2000}));
    // The next pause stands at 2000 until this call.
    backoff.reset();
    EXPECT_EQ(backoff.next_ms(), 250);
}

}  // namespace
