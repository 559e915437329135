// The state saver through its interface: told of changes as the attenuator
// tells its listeners, it stores a new step once it has been quiet, and
// nothing when stopped before or never started. (That a step set again, or
// a change undone, is not stored is seen in the system tests.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/state_file.h"
#include "core/state_saver.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

class StateSaverTest : public testing::Test {
  protected:
    void SetUp() override { tt::write_file(path, "a"); }
    std::string stored() const { return tt::read_file(path); }

    tt::ScopedTempDir dir;
    const std::string path = dir.file("davuv.conf");
    const StateFile file{path.c_str()};
    // A short quiet time: the test waits for the save, not for the clock.
    StateSaver saver{file, 10, {0, 20'000'000}};
};

TEST_F(StateSaverTest, NewStepIsStoredOnceQuiet) {
    ASSERT_TRUE(saver.start());
    saver.attenuator_changed({10, false}, {10, true});  // mute alone: nothing to store
    saver.attenuator_changed({10, true}, {11, false});
    saver.attenuator_changed({11, false}, {12, true});
    EXPECT_TRUE(tt::wait_until([&] { return stored() == "c"; }, 10s)) << stored();
}

TEST_F(StateSaverTest, StopDropsAPendingSave) {
    ASSERT_TRUE(saver.start());
    saver.attenuator_changed({10, false}, {11, false});
    saver.stop();  // joined: nothing is written after this
    EXPECT_EQ(stored(), "a");
}

TEST_F(StateSaverTest, NothingBeforeTheStart) {
    saver.attenuator_changed({10, false}, {11, false});
    saver.stop();
    EXPECT_EQ(stored(), "a");
}

}  // namespace
