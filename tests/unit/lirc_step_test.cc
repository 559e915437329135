// The LIRC step when liblirc_client fails on a key line it was given: the
// daemon stops and says why, and its exit status will be 1.
#include <gtest/gtest.h>
#include <lirc_client.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "board/sim_board.h"
#include "core/attenuator.h"
#include "fake_lircd.h"
#include "harness.h"
#include "lirc/lirc_input.h"
#include "lircd_conf_fixture.h"

namespace {

TEST(LircStep, TranslationFailureStopsWithAReport) {
    signal(SIGPIPE, SIG_IGN);  // as the daemon has it
    tt::ScopedTempDir dir;
    tt::FakeLircd lircd(dir.file("lircd"));
    ASSERT_TRUE(lircd.listening());
    // lirc_init finds lircd there.
    ASSERT_EQ(setenv("LIRC_SOCKET_PATH", lircd.path().c_str(), 1), 0);
    const std::string board_dir = dir.file("board");
    SimBoard board(board_dir.c_str());
    Attenuator attenuator(board);
    sigset_t mask;
    sigemptyset(&mask);
    LircInput lirc(attenuator, "tessvold", lircd.path().c_str(), mask);
    ASSERT_TRUE(lirc.connect(keys::no_stop()));
    ASSERT_TRUE(lircd.wait_for_connections(1));
    tt::write_file(dir.file("lircrc"),
                   "begin\n prog = tessvold\n button = KEY_1\n config = true\nend\n");
    ASSERT_TRUE(lirc.read_lircrc(dir.file("lircrc").c_str(), keys::no_stop()));

    // A lircrcd connection that has gone: lirc_code2char fails on every key.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    const_cast<lirc_config*>(lirc.lircrc())->sockfd = pair[0];

    ASSERT_TRUE(lircd.send(0, "0000000000010006 00 KEY_1 demo\n"));
    pollfd p{lirc.watch_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    testing::internal::CaptureStderr();
    const LircInput::Answer answer = lirc.take_keys();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, LircInput::Answer::stop);
    // After liblirc_client's own words on the cause.
    const std::string report = "tessvold: lirc_code2char failed, stopping\n";
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), report.size())), report) << err;
    EXPECT_TRUE(lirc.failed());
    lirc.release();
    unsetenv("LIRC_SOCKET_PATH");
}

}  // namespace
