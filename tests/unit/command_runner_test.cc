// The bound on key commands running at once: the ones beyond it are
// dropped, one report for each run of refusals, and room comes back as
// commands end and are reaped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "harness.h"
#include "lirc/command_runner.h"

namespace {

using namespace std::chrono_literals;

const char kRefused[] =
    "tessvold: a key's command dropped: 2 commands still run; so are the next until one starts\n";

TEST(CommandRunner, RunsAtMostTheBoundAtOnce) {
    tt::ScopedTempDir dir;
    sigset_t mask;
    sigemptyset(&mask);
    CommandRunner runner(mask, 2);
    const std::string go = dir.file("go");
    // Each waits until the test lets it end.
    const std::string waiting = "while [ ! -e " + go + " ]; do sleep 0.01; done";

    testing::internal::CaptureStderr();
    EXPECT_TRUE(runner.run(waiting.c_str()));
    EXPECT_TRUE(runner.run(waiting.c_str()));
    EXPECT_FALSE(runner.run("true"));
    EXPECT_FALSE(runner.run("true"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kRefused);
    EXPECT_EQ(runner.running(), 2);

    tt::write_file(go, "");
    EXPECT_TRUE(tt::wait_until([&] {
        runner.reap();
        return runner.running() == 0;
    }));
    std::remove(go.c_str());

    // A new run of refusals gets its own report.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(runner.run(waiting.c_str()));
    EXPECT_TRUE(runner.run(waiting.c_str()));
    EXPECT_FALSE(runner.run("true"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kRefused);
    tt::write_file(go, "");
    EXPECT_TRUE(tt::wait_until([&] {
        runner.reap();
        return runner.running() == 0;
    }));
}

}  // namespace
