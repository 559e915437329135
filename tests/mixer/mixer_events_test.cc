// Events: a change, whatever made it (the control socket, a remote key
// through a real lircd, a front-panel button, another ALSA client), reaches
// every subscribed ALSA client, through a daemon restart too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "alsa_clients.h"
#include "harness.h"
#include "lircd.h"

namespace {

// The remote's three volume keys, and the mute and volume-down buttons with
// their own actions (with LIRC on, a button without an entry does nothing).
const std::string kLircrc = tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc") +
                            "begin\n  prog = tessvold\n  button = BUTTON1\n"
                            "  config = hardware_control\nend\n"
                            "begin\n  prog = tessvold\n  button = BUTTON3\n"
                            "  config = hardware_control\nend\n";

// Front-panel port values.
constexpr uint8_t kButtonDown = 0xfd, kButtonMute = 0xf7;

class MixerEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session.write_lircrc(kLircrc);
        tt::write_file(session.daemon.state_path(), "14");  // step 20
        ASSERT_TRUE(session.start());
    }

    void tessctl(const std::string& command) {
        const tt::ProcessResult r = tt::run_tessctl(session.daemon.socket_path(), {"-c", command});
        EXPECT_EQ(r.out, "SUCCESS\n") << command;
    }

    tt::LircSession session;
    tt::AlsaClients alsa{session.dir, session.daemon.socket_path()};
};

TEST_F(MixerEventsTest, ChangesFromEveryInputReachEverySubscribedClient) {
    tt::EventWatcher first(alsa, session.dir.file("events1"));
    tt::EventWatcher second(alsa, session.dir.file("events2"));
    EXPECT_EQ(first.wait_ready(), "ready 20 1");
    EXPECT_EQ(second.wait_ready(), "ready 20 1");

    // Element 1 is the step, 2 the switch (1: sound on).
    const struct {
        const char* input;
        std::function<void()> change;
        const char* event;
    } changes[] = {
        {"SET_VOLUME=40", [&] { tessctl("SET_VOLUME=40"); }, "1 40"},
        {"remote volume up", [&] { ASSERT_TRUE(session.lircd.press("KEY_VOLUMEUP")); }, "1 41"},
        {"volume down button", [&] { session.daemon.board().press(kButtonDown); }, "1 40"},
        {"SET_MUTE=1", [&] { tessctl("SET_MUTE=1"); }, "2 0"},
        {"remote mute", [&] { ASSERT_TRUE(session.lircd.press("KEY_MUTE")); }, "2 1"},
        {"mute button", [&] { session.daemon.board().press(kButtonMute); }, "2 0"},
        {"another handle",
         [&] {
             EXPECT_EQ(alsa.probe({"write", "1", "30"}).out, "write: 1\n");
         },
         "1 30"},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.input);
        const size_t before1 = first.lines().size();
        const size_t before2 = second.lines().size();
        c.change();
        EXPECT_TRUE(first.wait_for_line(c.event, before1));
        EXPECT_TRUE(second.wait_for_line(c.event, before2));
    }
    EXPECT_EQ(tt::request(session.daemon.socket_path(), "GET_VOLUME"), "30");
    EXPECT_EQ(tt::request(session.daemon.socket_path(), "GET_MUTE"), "1");
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
}

TEST_F(MixerEventsTest, ReadingWithNothingQueuedDoesNotBlock) {
    const tt::ProcessResult r = alsa.probe({"read-empty"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "read: -11\n");  // -EAGAIN
}

TEST_F(MixerEventsTest, AHandleLivesThroughADaemonRestart) {
    tt::EventWatcher watcher(alsa, session.dir.file("events"));
    EXPECT_EQ(watcher.wait_ready(), "ready 20 1");
    tessctl("SET_VOLUME=40");
    ASSERT_TRUE(watcher.wait_for_line("1 40", 1));

    session.daemon.signal(SIGTERM);
    EXPECT_EQ(session.daemon.wait_exit().exit_status, 0);
    // Away: a new handle opens, reads 0 and muted, and cannot write.
    EXPECT_EQ(alsa.probe({"read"}).out, "0 0\n");
    EXPECT_EQ(alsa.probe({"write", "1", "10"}).out, "write: -111\n");  // -ECONNREFUSED

    ASSERT_TRUE(session.start());
    const size_t before = watcher.lines().size();
    tessctl("SET_VOLUME=12");
    EXPECT_TRUE(watcher.wait_for_line("1 12", before));
    // The same poll descriptor all along (the probe ends if it changes).
    EXPECT_TRUE(watcher.running()) << tt::read_file(session.dir.file("events"));
}

// MPD sets the volume from one thread while its event loop reads events on
// the same handle in another.
TEST_F(MixerEventsTest, OneHandleFromTwoThreads) {
    const tt::ProcessResult r = alsa.probe({"threads", "640"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "last 63\n");
    EXPECT_EQ(tt::request(session.daemon.socket_path(), "GET_VOLUME"), "63");
}

// The daemon's line for each change comes back on the writer's own watch
// stream, a little later. Taken as news, an echo of 20 arriving after the
// write of 21 makes the next 20 look set. Muted, each move is the step's
// muted byte alone: never a sound-on byte, and no switch write.
TEST_F(MixerEventsTest, ASliderSendsEachVolumeChangeAndNoSwitchWrite) {
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "muted" : "sound on");
        tessctl(muted ? "SET_MUTE=1" : "SET_MUTE=0");
        const size_t before = session.daemon.board().relay_bytes().size();
        const tt::ProcessResult r = alsa.probe({"slider", "1000"});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "changed 1000 0\n");
        const std::vector<uint8_t> bytes = session.daemon.board().relay_bytes();
        ASSERT_EQ(bytes.size() - before, 1000u);
        size_t sound_on = 0;
        for (size_t i = before; i < bytes.size(); ++i) sound_on += (bytes[i] & 0x40) != 0 ? 1 : 0;
        EXPECT_EQ(sound_on, muted ? 0u : 1000u);
    }
    EXPECT_EQ(tt::request(session.daemon.socket_path(), "GET_VOLUME"), "20");
    EXPECT_EQ(tt::request(session.daemon.socket_path(), "GET_MUTE"), "1");
}

// A mute made elsewhere that a client's copy does not show yet: its volume
// write, and the switch's old value written back after it, leave the mute.
TEST_F(MixerEventsTest, AStaleSwitchCopyNeverUndoesAMute) {
    const std::string go = session.dir.file("go");
    const std::string out = session.dir.file("stale.out");
    const pid_t probe = alsa.spawn_probe({"stale", go}, out);
    ASSERT_GT(probe, 0);
    ASSERT_TRUE(tt::wait_until([&] { return tt::read_file(out) == "ready\n"; }))
        << tt::read_file(out);
    tessctl("SET_MUTE=1");
    const size_t mark = session.daemon.board().relay_bytes().size();
    tt::write_file(go, "");
    int status = -1;
    ASSERT_TRUE(tt::wait_until([&] { return waitpid(probe, &status, WNOHANG) == probe; }));
    EXPECT_EQ(tt::read_file(out), "ready\nwrote 1 0\n");
    EXPECT_EQ(tt::request(session.daemon.socket_path(), "GET_STATUS"), "21 1");
    const std::vector<uint8_t> bytes = session.daemon.board().relay_bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<long>(mark), bytes.end()),
              std::vector<uint8_t>{0xaa});  // step 21, muted
}

}  // namespace
