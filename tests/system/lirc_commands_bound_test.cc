// Anyone may write to lircd's socket: a flood of keys whose commands run
// long starts no more than 8 shells at once, says so once, and leaves the
// daemon serving; once they end, keys run commands again.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "harness.h"
#include "lircd.h"

namespace {

TEST(LircCommands, AtMostEightRunAtOnce) {
    tt::LircSession s;
    s.write_lircrc(
        "begin\n prog = tessvold\n button = KEY_1\n"
        " config = while [ ! -e @DIR@/go ]; do sleep 0.05; done\nend\n");
    ASSERT_TRUE(s.start()) << s.daemon.err();

    std::string keys;
    for (int i = 0; i < 20; ++i) keys += tt::simulate_line("KEY_1");
    ASSERT_TRUE(s.lircd.simulate_raw(keys));
    const std::string report =
        "tessvold: a key's command dropped: 8 commands still run; so are the next until one "
        "starts\n";
    ASSERT_TRUE(s.daemon.wait_for_err(report)) << s.daemon.err();
    EXPECT_EQ(s.daemon.children().size(), 8u);
    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "31");
    EXPECT_EQ(tt::count_occurrences(s.daemon.err(), "command dropped"), 1u) << s.daemon.err();

    tt::write_file(s.dir.file("go"), "");
    ASSERT_TRUE(tt::wait_until([&] { return s.daemon.children().empty(); }));
    EXPECT_TRUE(s.sync()) << s.daemon.err();

    s.daemon.signal(SIGTERM);
    EXPECT_EQ(s.daemon.wait_exit().exit_status, 0);
}

}  // namespace
