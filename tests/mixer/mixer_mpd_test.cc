// MPD's hardware mixer on the control device "tessvol": a private mpd (its
// own configuration and socket, an ALSA output on the null device, never
// opened: the mixer works with the output closed) and mpc against tessvold
// on the simulated board with a real lircd.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alsa_clients.h"
#include "harness.h"
#include "lircd.h"

namespace {

const std::string kVolumeKeys = tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc");

class Mpd {
  public:
    Mpd(const tt::ScopedTempDir& dir, const tt::AlsaClients& alsa, const std::string& device)
        : dir_(dir.file("mpd")), alsa_(alsa) {
        for (const std::string& d : {dir_, dir_ + "/music", dir_ + "/playlists"})
            mkdir(d.c_str(), 0755);
        tt::write_file(dir_ + "/mpd.conf", "music_directory \"" + dir_ +
                                               "/music\"\n"
                                               "playlist_directory \"" +
                                               dir_ +
                                               "/playlists\"\n"
                                               "db_file \"" +
                                               dir_ +
                                               "/db\"\n"
                                               "log_file \"" +
                                               dir_ +
                                               "/log\"\n"
                                               "log_level \"verbose\"\n"
                                               "bind_to_address \"" +
                                               socket() +
                                               "\"\n"
                                               "zeroconf_enabled \"no\"\n"
                                               "audio_output {\n"
                                               "\ttype \"alsa\"\n"
                                               "\tname \"attenuator\"\n"
                                               "\tdevice \"null\"\n"
                                               "\tmixer_type \"hardware\"\n"
                                               "\tmixer_device \"" +
                                               device +
                                               "\"\n"
                                               "\tmixer_control \"Master\"\n"
                                               "}\n");
    }
    ~Mpd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!tt::wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    Mpd(const Mpd&) = delete;
    Mpd& operator=(const Mpd&) = delete;

    // Words before mpd: setpriv for another user.
    std::vector<std::string> launcher;
    bool start() {
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {"mpd", "--no-daemon", dir_ + "/mpd.conf"});
        pid_ = tt::spawn_background(argv, dir_ + "/out", alsa_.env());
        return pid_ > 0 && tt::wait_until([&] { return mpc({"status"}).exit_status == 0; });
    }
    tt::ProcessResult mpc(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"mpc"};
        argv.insert(argv.end(), args.begin(), args.end());
        return tt::run_program(argv, {{"MPD_HOST", socket()}});
    }
    // What `mpc volume` prints.
    std::string volume() const { return mpc({"volume"}).out; }
    std::string socket() const { return dir_ + "/socket"; }
    std::string log() const { return tt::read_file(dir_ + "/log") + tt::read_file(dir_ + "/out"); }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    const tt::AlsaClients& alsa_;
    pid_t pid_ = -1;
};

class MixerMpdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tt::on_path("mpd") || !tt::on_path("mpc"))
            GTEST_SKIP() << "mpd and mpc are not installed";
        if (!tt::AlsaClients::system_clients()) {
            GTEST_SKIP() << "mpd cannot load a ThreadSanitizer build's plugin";
        }
        session.write_lircrc(kVolumeKeys);
        tt::write_file(session.daemon.state_path(), "14");  // step 20
    }

    std::string state() {
        return tt::request(session.daemon.socket_path(), "GET_VOLUME") + " " +
               tt::request(session.daemon.socket_path(), "GET_MUTE");
    }

    tt::LircSession session;
    tt::AlsaClients alsa{session.dir, session.daemon.socket_path(),
                         "ctl.tessvol_db { type tessvol db_per_step 1 }\n"};
};

TEST_F(MixerMpdTest, VolumeInPercentMapsToSteps) {
    ASSERT_TRUE(session.start());
    Mpd mpd(session.dir, alsa, "tessvol");
    ASSERT_TRUE(mpd.start()) << mpd.log();
    EXPECT_EQ(mpd.volume(), "volume: 32%\n");  // step 20 of 63

    // Without a dB scale MPD maps linearly: 50% is step 32.
    const struct {
        const char* volume;
        const char* state;
        const char* shown;
    } steps[] = {
        {"50", "32 0", "volume: 50%\n"},
        {"+10", "38 0", "volume: 60%\n"},
        {"100", "63 0", "volume:100%\n"},
        {"0", "0 0", "volume:  0%\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string("mpc volume ") + s.volume);
        EXPECT_EQ(mpd.mpc({"volume", s.volume}).exit_status, 0) << mpd.log();
        EXPECT_EQ(state(), s.state);
        EXPECT_EQ(mpd.volume(), s.shown);
    }
}

TEST_F(MixerMpdTest, WithOneDbPerStepHalfVolumeIsStep48) {
    ASSERT_TRUE(session.start());
    Mpd mpd(session.dir, alsa, "tessvol_db");
    ASSERT_TRUE(mpd.start()) << mpd.log();
    EXPECT_EQ(mpd.mpc({"volume", "50"}).exit_status, 0) << mpd.log();
    EXPECT_EQ(state(), "48 0");
    EXPECT_EQ(mpd.volume(), "volume: 50%\n");
}

TEST_F(MixerMpdTest, IdleMixerReturnsAfterARemoteKey) {
    ASSERT_TRUE(session.start());
    Mpd mpd(session.dir, alsa, "tessvol");
    ASSERT_TRUE(mpd.start()) << mpd.log();

    const std::string idle_out = session.dir.file("idle.out");
    const pid_t idle =
        tt::spawn_background({"mpc", "idle", "mixer"}, idle_out, {{"MPD_HOST", mpd.socket()}});
    ASSERT_GT(idle, 0);
    // Waiting from here on: MPD has taken the command.
    ASSERT_TRUE(tt::wait_until([&] {
        return mpd.log().find("process command \"idle \"mixer\"\"") != std::string::npos ||
               mpd.log().find("process command \"idle mixer\"") != std::string::npos;
    })) << mpd.log();
    ASSERT_TRUE(session.lircd.press("KEY_VOLUMEUP"));
    int status = -1;
    const bool ended = tt::wait_until([&] { return waitpid(idle, &status, WNOHANG) == idle; });
    if (!ended) {
        ::kill(idle, SIGKILL);
        waitpid(idle, &status, 0);
    }
    EXPECT_TRUE(ended) << "mpc idle mixer still waits";
    EXPECT_EQ(tt::read_file(idle_out), "mixer\n");
    EXPECT_EQ(state(), "21 0");
    EXPECT_EQ(mpd.volume(), "volume: 33%\n");
}

// MPD keeps a mixer that failed to open failed until the output opens again:
// the handle opens without the daemon and finds it once it is there.
TEST_F(MixerMpdTest, TheDaemonStartedAfterMpd) {
    Mpd mpd(session.dir, alsa, "tessvol");
    ASSERT_TRUE(mpd.start()) << mpd.log();
    EXPECT_EQ(mpd.volume(), "volume:  0%\n");
    EXPECT_NE(mpd.mpc({"volume", "50"}).exit_status, 0);

    ASSERT_TRUE(session.start());
    EXPECT_TRUE(tt::wait_until([&] { return mpd.volume() == "volume: 32%\n"; })) << mpd.volume();
    EXPECT_EQ(mpd.mpc({"volume", "50"}).exit_status, 0) << mpd.log();
    EXPECT_EQ(state(), "32 0");
}

// MPD as Debian runs it, a user of its own in the group audio: with the
// socket's group the mixer works; without the group it cannot connect.
TEST_F(MixerMpdTest, AsAUserOfTheSocketsGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run mpd as another user";
    const group* audio = getgrnam("audio");
    if (audio == nullptr) GTEST_SKIP() << "no group audio on this machine";
    ASSERT_EQ(chmod(session.dir.path().c_str(), 0755), 0);
    session.daemon.env.push_back({"TESSVOLD_SOCKET_GROUP", "audio"});
    ASSERT_TRUE(session.start());
    for (const bool member : {true, false}) {
        SCOPED_TRACE(member ? "member" : "not a member");
        tt::ScopedTempDir own;
        ASSERT_EQ(chmod(own.path().c_str(), 0755), 0);
        tt::AlsaClients clients(own, session.daemon.socket_path());
        Mpd mpd(own, clients, "tessvol");
        ASSERT_EQ(tt::run_program({"chown", "-R", "65534:65534", mpd.dir()}).exit_status, 0);
        mpd.launcher = {"setpriv", "--reuid=65534", "--regid=65534",
                        member ? "--groups=" + std::to_string(audio->gr_gid) : "--clear-groups"};
        ASSERT_TRUE(mpd.start()) << mpd.log();
        const bool set = mpd.mpc({"volume", "50"}).exit_status == 0;
        EXPECT_EQ(set, member) << mpd.log();
        EXPECT_EQ(state(), member ? "32 0" : "20 0");
        if (member) {
            EXPECT_EQ(mpd.volume(), "volume: 50%\n");
        }
        ASSERT_EQ(tt::request(session.daemon.socket_path(), "SET_VOLUME=20"), "SUCCESS");
    }
}

// With a limit, MPD's 100% is the limit: a player cannot go above it.
TEST_F(MixerMpdTest, HundredPercentIsTheLimit) {
    session.daemon.env.push_back({"TESSVOLD_MAX_STEP", "40"});
    ASSERT_TRUE(session.start());
    Mpd mpd(session.dir, alsa, "tessvol");
    ASSERT_TRUE(mpd.start()) << mpd.log();
    EXPECT_EQ(mpd.volume(), "volume: 50%\n");  // step 20 of 40
    EXPECT_EQ(mpd.mpc({"volume", "100"}).exit_status, 0) << mpd.log();
    EXPECT_EQ(state(), "40 0");
    EXPECT_EQ(mpd.volume(), "volume:100%\n");
    EXPECT_EQ(mpd.mpc({"volume", "50"}).exit_status, 0) << mpd.log();
    EXPECT_EQ(state(), "20 0");
}

// A mute from elsewhere holds through a player's volume change: the relays
// get the new step muted, never a sound-on byte.
TEST_F(MixerMpdTest, MuteKeptAcrossAVolumeChange) {
    ASSERT_TRUE(session.start());
    Mpd mpd(session.dir, alsa, "tessvol");
    ASSERT_TRUE(mpd.start()) << mpd.log();
    ASSERT_EQ(tt::request(session.daemon.socket_path(), "SET_MUTE=1"), "SUCCESS");
    const size_t mark = session.daemon.board().relay_bytes().size();
    for (const char* volume : {"50", "+10", "100", "0"}) {
        SCOPED_TRACE(std::string("mpc volume ") + volume);
        EXPECT_EQ(mpd.mpc({"volume", volume}).exit_status, 0) << mpd.log();
    }
    EXPECT_EQ(state(), "0 1");
    const std::vector<uint8_t> bytes = session.daemon.board().relay_bytes();
    const std::vector<uint8_t> since(bytes.begin() + static_cast<long>(mark), bytes.end());
    // 32, 38, 63 and 0, each muted.
    EXPECT_EQ(since, (std::vector<uint8_t>{0x9f, 0x99, 0x80, 0xbf}));
}

// SET_MUTE on the control socket with a player's volume change right behind
// it, both on their way at once: whichever the daemon takes first, the
// attenuator ends muted and no sound-on byte follows the mute.
TEST_F(MixerMpdTest, MuteJustBeforeAPlayersWriteIsNeverLost) {
    ASSERT_TRUE(session.start());
    Mpd mpd(session.dir, alsa, "tessvol");
    ASSERT_TRUE(mpd.start()) << mpd.log();
    tt::ControlClient daemon(session.daemon.socket_path());
    tt::ControlClient player(mpd.socket());
    ASSERT_TRUE(daemon.connected() && player.connected());
    ASSERT_EQ(player.receive().value_or("").rfind("OK MPD ", 0), 0u);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(daemon.request("SET_MUTE=0"), "SUCCESS");
        const size_t mark = session.daemon.board().relay_bytes().size();
        // Sent together, answered after.
        ASSERT_TRUE(daemon.send("SET_MUTE=1"));
        ASSERT_TRUE(player.send(round % 2 == 0 ? "setvol 40\n" : "setvol 45\n"));
        ASSERT_EQ(daemon.receive().value_or(""), "SUCCESS");
        ASSERT_EQ(player.receive().value_or(""), "OK\n") << mpd.log();
        // MPD answers once its mixer's write is answered: both are done.
        // The write may have reached the daemon before the mute.
        EXPECT_EQ(tt::request(session.daemon.socket_path(), "GET_MUTE"), "1");
        const std::vector<uint8_t> all = session.daemon.board().relay_bytes();
        const std::vector<int> bytes(all.begin() + static_cast<long>(mark), all.end());
        const auto mute =
            std::find_if(bytes.begin(), bytes.end(), [](int b) { return (b & 0x40) == 0; });
        EXPECT_TRUE(std::all_of(mute, bytes.end(), [](int b) { return (b & 0x40) == 0; }))
            << "sound on after the mute: " << testing::PrintToString(bytes);
        if (HasFailure()) break;
    }
}

}  // namespace
