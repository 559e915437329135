// The buttons with LIRC handling off: each port value as the daemon sees it
// on the simulated board, in the relays, the control replies and stdout.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

TEST(ButtonsWithoutLirc, StepMuteAndPlayPause) {
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    tt::write_file(d.state_path(), "1f");
    d.start({"-l"});
    ASSERT_TRUE(d.wait_ready()) << d.err();
    const size_t start = d.board().relay_bytes().size();

    // Play/pause and the values that show no single button change nothing;
    // the last press shows that every earlier one has been handled.
    for (const uint8_t port : {0xfe, 0xf7, 0xfb, 0xff, 0xf6, 0x77, 0xfd, 0xfe})
        d.board().press(port);
    ASSERT_TRUE(d.board().wait_for_relay_writes(start + 7)) << d.err();
    std::vector<uint8_t> bytes = d.board().relay_bytes();
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
    // Up to 32, mute, down to 31 (sound on again), up to 32.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x3f, 0xdf, 0x9f, 0x3f, 0xe0, 0x3f, 0xdf}));
    EXPECT_EQ(tt::request(d.socket_path(), "GET_VOLUME"), "32");
    EXPECT_EQ(tt::request(d.socket_path(), "GET_MUTE"), "0");

    d.signal(SIGTERM);
    const tt::ProcessResult r = d.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "Without LIRC.\n\n Sorry ! Play/Pause button used only, when LIRC runs !!!!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tt::read_file(d.state_path()), "20");
}

}  // namespace
