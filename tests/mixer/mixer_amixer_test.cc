// amixer, alsa-utils' own client, on the control device "tessvol" against
// tessvold on the simulated board: what it shows, and the relay bytes each
// of its commands leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "alsa_clients.h"
#include "harness.h"
#include "impostor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Step 20 stored: no start-up or test step needs the pre-step byte.
constexpr uint8_t kStep20 = 0xeb, kStep40 = 0xd7, kMuted40 = 0x97, kMuted20 = 0xab;

const char* const kNoSystemClients =
    "amixer cannot load a ThreadSanitizer build's plugin (ctl_probe runs in the event tests)";

// Definitions beside ctl.tessvol for the option cases.
const std::string kOptionDefinitions =
    "ctl.tessvol_db { type tessvol db_per_step 1 }\n"
    "ctl.tessvol_half { type tessvol db_per_step 0.5 }\n";

// Runs a new daemon on the simulated board for each test, starting at step 20 with sound on, and
// offers three views of a command's effect: amixer's output, the daemon's own answers and the
// relay bytes. Commands inside a test build on each other; tests don't.
class AmixerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!tt::AlsaClients::system_clients()) GTEST_SKIP() << kNoSystemClients;
        // The state must be in place before the daemon starts. It is hexadecimal: 0x14 is 20, and
        // the first relay byte, checked below, is kStep20.
        tt::write_file(daemon.state_path(), "14");
        daemon.start();
        ASSERT_TRUE(daemon.wait_ready());
        ASSERT_EQ(daemon.board().relay_bytes(), Bytes{kStep20});
        // The start-up byte checked above is already accounted for, so the first new_bytes call
        // returns what the test itself caused.
        seen_ = 1;
    }

    // Relay bytes written since the last call.
    Bytes new_bytes() {
        // relay_bytes gives the whole history; the part from seen_ on is new, and seen_ then moves
        // to the end. A call whose result is ignored throws away bytes a test doesn't want to
        // check.
        Bytes all = daemon.board().relay_bytes();
        Bytes fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    std::string state() {
        // Asks the daemon over its socket, without ALSA, so a plugin that shows one thing and sets
        // another is caught. "40 1" is step 40, muted.
        return tt::request(daemon.socket_path(), "GET_VOLUME") + " " +
               tt::request(daemon.socket_path(), "GET_MUTE");
    }

    // amixer that must succeed; its output.
    std::string amixer(const std::vector<std::string>& args,
                       const std::string& device = "tessvol") {
        const tt::ProcessResult r = alsa.amixer(args, device);
        // These checks don't end the test, so the output comes back even after a failure. Text on
        // stderr counts as one, even with exit status 0.
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // The order of these members matters: the daemon needs the directory, and alsa needs both it
    // and the daemon's socket path. They are destroyed in reverse, so the directory goes last.
    tt::ScopedTempDir dir;
    tt::Daemon daemon{dir};
    tt::AlsaClients alsa{dir, daemon.socket_path(), kOptionDefinitions};

  private:
    size_t seen_ = 0;
};

TEST_F(AmixerTest, ShowsTheAttenuatorAsMaster) {
    EXPECT_EQ(amixer({"scontrols"}), "Simple mixer control 'Master',0\n");
    const std::string out = amixer({"sget", "Master"});
    EXPECT_NE(out.find("Capabilities: pvolume pvolume-joined pswitch pswitch-joined"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Limits: Playback 0 - 63"), std::string::npos) << out;
    EXPECT_NE(out.find("Mono: Playback 20 [32%] [on]"), std::string::npos) << out;

    const std::string controls = amixer({"controls"});
    EXPECT_EQ(controls,
              "numid=2,iface=MIXER,name='Master Playback Switch'\n"
              "numid=1,iface=MIXER,name='Master Playback Volume'\n");
    // Reading writes nothing.
    EXPECT_EQ(new_bytes(), Bytes{});
}

TEST_F(AmixerTest, EachChangeWritesOneRelayByteAndASettingAlreadySetNone) {
    // The rows run in order on one daemon, each from the state the row before left. From mute at
    // 40, "unmute" and "20" in one command are two changes, so two bytes: kStep40, then kStep20. A
    // byte is the complement of its step, 21 (0x15) giving 0xea, and mute clears bit 0x40, turning
    // 0xd7 into 0x97.
    const struct {
        std::vector<std::string> args;
        const char* state;
        Bytes relay;
        const char* shown;
    } steps[] = {
        {{"sset", "Master", "40"}, "40 0", {kStep40}, "Playback 40 [63%] [on]"},
        {{"sset", "Master", "40"}, "40 0", {}, "Playback 40 [63%] [on]"},
        {{"sset", "Master", "unmute"}, "40 0", {}, "Playback 40 [63%] [on]"},
        {{"sset", "Master", "mute"}, "40 1", {kMuted40}, "Playback 40 [63%] [off]"},
        {{"sset", "Master", "mute"}, "40 1", {}, "Playback 40 [63%] [off]"},
        {{"sset", "Master", "unmute"}, "40 0", {kStep40}, "Playback 40 [63%] [on]"},
        {{"sset", "Master", "toggle"}, "40 1", {kMuted40}, "Playback 40 [63%] [off]"},
        {{"sset", "Master", "unmute", "20"}, "20 0", {kStep40, kStep20}, "Playback 20 [32%] [on]"},
        {{"sset", "Master", "1+"}, "21 0", {0xea}, "Playback 21 [33%] [on]"},
        {{"sset", "Master", "1-"}, "20 0", {kStep20}, "Playback 20 [32%] [on]"},
    };
    for (const auto& s : steps) {
        std::string what = "amixer";
        for (const std::string& a : s.args) what += " " + a;
        SCOPED_TRACE(what);
        const std::string out = amixer(s.args);
        EXPECT_NE(out.find(s.shown), std::string::npos) << out;
        EXPECT_EQ(state(), s.state);
        // Fetched once per row, so bytes of one command aren't counted for the next; an empty list
        // demands that this command wrote nothing.
        EXPECT_EQ(new_bytes(), s.relay);
    }
}

// An ALSA volume leaves its switch alone: while muted the relays get the
// new step muted, never with sound on, not even for a moment.
TEST_F(AmixerTest, AVolumeChangeWhileMutedStaysMuted) {
    amixer({"sset", "Master", "mute"});
    EXPECT_EQ(new_bytes(), Bytes{kMuted20});
    const std::string out = amixer({"sset", "Master", "40"});
    EXPECT_NE(out.find("Playback 40 [63%] [off]"), std::string::npos) << out;
    EXPECT_EQ(state(), "40 1");
    EXPECT_EQ(new_bytes(), Bytes{kMuted40});
    // The same for the volume element alone (sset also writes the switch).
    amixer({"cset", "numid=1", "20"});
    EXPECT_EQ(state(), "20 1");
    EXPECT_EQ(new_bytes(), Bytes{kMuted20});
    // Step and sound on in one command: the step goes first, still muted,
    // so the mute relay moves once, at the end. (alsa-lib writes the step
    // again with the switch; a watch line from before the first write can
    // make the plugin send it once more, muted.)
    amixer({"sset", "Master", "40", "unmute"});
    EXPECT_EQ(state(), "40 0");
    const Bytes bytes = new_bytes();
    // At least one muted write must come before the byte that turns the sound on, and back() below
    // needs a byte to be there. The number of muted writes may vary, so the test fixes the last
    // byte and compares the rest with as many copies of kMuted40; an earlier kStep40 would mean
    // that sound came on too soon.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.back(), kStep40);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end() - 1), Bytes(bytes.size() - 1, kMuted40));
}

TEST_F(AmixerTest, ElementsByNameAndNumber) {
    // cget and cset address one element directly, so they touch the volume or the switch alone,
    // and each change gives a single byte.
    EXPECT_NE(amixer({"cget", "name=Master Playback Volume"}).find(": values=20"),
              std::string::npos);
    EXPECT_NE(amixer({"cget", "numid=2"}).find(": values=on"), std::string::npos);

    const struct {
        std::vector<std::string> args;
        const char* state;
        Bytes relay;
    } writes[] = {
        {{"cset", "name=Master Playback Volume", "40"}, "40 0", {kStep40}},
        {{"cset", "name=Master Playback Switch", "off"}, "40 1", {kMuted40}},
        {{"cset", "numid=2", "on"}, "40 0", {kStep40}},
        {{"cset", "numid=1", "20"}, "20 0", {kStep20}},
        {{"cset", "numid=1", "20"}, "20 0", {}},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.args[1] + " " + w.args[2]);
        amixer(w.args);
        EXPECT_EQ(state(), w.state);
        EXPECT_EQ(new_bytes(), w.relay);
    }
}

// Two ways in are tried in turn: amixer clamps what it is given, so its commands succeed, while
// ctl_probe hands the raw value to alsa-lib and shows the error that comes back.
TEST_F(AmixerTest, OutOfRangeValues) {
    // amixer keeps its values within the element's limits...
    const struct {
        std::vector<std::string> args;
        const char* state;
    } clamped[] = {
        {{"sset", "Master", "100"}, "63 0"},      {{"sset", "Master", "--", "-5"}, "0 0"},
        {{"sset", "Master", "150%"}, "63 0"},     {{"cset", "numid=1", "64"}, "63 0"},
        {{"cset", "numid=1", "--", "-1"}, "0 0"},
    };
    for (const auto& c : clamped) {
        SCOPED_TRACE(c.args.back());
        amixer(c.args);
        EXPECT_EQ(state(), c.state);
    }
    // Drops the bytes of the clamped writes, so the empty list below speaks for the refused ones
    // alone.
    new_bytes();
    // ...a program that does not is refused before anything is sent.
    const struct {
        const char* numid;
        const char* value;
        // Negative errno values: -22 is EINVAL for a value outside the element's range, -2 is
        // ENOENT for numid 3, which doesn't exist.
        const char* result;
    } refused[] = {
        {"1", "64", "write: -22\n"},
        {"1", "-1", "write: -22\n"},
        {"2", "2", "write: -22\n"},
        {"3", "1", "write: -2\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string("numid=") + r.numid + " " + r.value);
        const tt::ProcessResult p = alsa.probe({"write", r.numid, r.value});
        // ctl_probe exits with 0 after a refused write too, as it reports the result as text.
        EXPECT_EQ(p.exit_status, 0) << p.err;
        EXPECT_EQ(p.out, r.result);
    }
    EXPECT_EQ(new_bytes(), Bytes{});
    EXPECT_EQ(state(), "0 0");
}

TEST_F(AmixerTest, DbScaleFromTheOption) {
    EXPECT_NE(amixer({"sget", "Master"}).find("Playback 20 [32%] [on]"), std::string::npos)
        << "no dB without db_per_step";
    // The top step is 0 dB, so the level is (step - 63) times db_per_step: step 20 gives -43 dB at
    // 1 and -21.5 dB at 0.5.
    EXPECT_NE(amixer({"sget", "Master"}, "tessvol_db").find("Playback 20 [32%] [-43.00dB] [on]"),
              std::string::npos);
    EXPECT_NE(amixer({"sget", "Master"}, "tessvol_half").find("[-21.50dB]"), std::string::npos);
    EXPECT_NE(amixer({"contents"}, "tessvol_db").find("| dBscale-min=-63.00dB,step=1.00dB,mute=0"),
              std::string::npos);

    // At 1 dB per step, 3 dB down from step 20 is step 17, and -10 dB is 63 - 10 = 53.
    amixer({"sset", "Master", "3dB-"}, "tessvol_db");
    EXPECT_EQ(state(), "17 0");
    amixer({"sset", "Master", "--", "-10dB"}, "tessvol_db");
    EXPECT_EQ(state(), "53 0");
    amixer({"sset", "Master", "0dB"}, "tessvol_db");
    EXPECT_EQ(state(), "63 0");
}

TEST_F(AmixerTest, SocketOptionWinsOverTheEnvironment) {
    tt::ScopedTempDir other;
    // The environment names a path where no daemon listens, so the command can succeed only
    // through the socket option. A directory of its own keeps this asoundrc apart from the
    // fixture's.
    tt::AlsaClients elsewhere(
        other, other.file("no-daemon-here"),
        "ctl.tessvol_here { type tessvol socket \"" + daemon.socket_path() + "\" }\n");
    const tt::ProcessResult r = elsewhere.amixer({"sset", "Master", "40"}, "tessvol_here");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(state(), "40 0");
}

// TESSVOLD_MAX_STEP is the volume's top: 100% is the limit, and a value
// above it (a range shown before the daemon told its limit) sets the limit.
TEST(AmixerLimitTest, TheDaemonsLimitIsTheTop) {
    if (!tt::AlsaClients::system_clients()) GTEST_SKIP() << kNoSystemClients;
    tt::ScopedTempDir dir;
    tt::Daemon daemon(dir);
    // Set before start, as a process gets its environment when it is started; the fixture's daemon
    // would already be running by now.
    daemon.env.push_back({"TESSVOLD_MAX_STEP", "40"});
    tt::write_file(daemon.state_path(), "14");
    daemon.start();
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    tt::AlsaClients alsa(dir, daemon.socket_path());
    const auto status = [&] { return tt::request(daemon.socket_path(), "GET_STATUS"); };

    tt::ProcessResult r = alsa.amixer({"sget", "Master"});
    EXPECT_NE(r.out.find("Limits: Playback 0 - 40"), std::string::npos) << r.out;
    // The percentage follows the limit: 20 of 40 is 50, where the full range of 63 gives 32.
    EXPECT_NE(r.out.find("Mono: Playback 20 [50%] [on]"), std::string::npos) << r.out;
    r = alsa.amixer({"sset", "Master", "100%"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(status(), "40 0");
    // Moves off the limit first, so the write below has something to change. Its result 1 means
    // that the value changed, though 63 was asked for and 40 was set.
    ASSERT_EQ(tt::request(daemon.socket_path(), "SET_STEP=10"), "SUCCESS");
    r = alsa.probe({"write", "1", "63"});
    EXPECT_EQ(r.out, "write: 1\n") << r.err;
    EXPECT_EQ(status(), "40 0");
    EXPECT_EQ(daemon.board().relay_bytes().back(), 0xd7);
}

TEST(AmixerOptionsTest, BadDefinitionsAreRefusedWithAReason) {
    if (!tt::AlsaClients::system_clients()) GTEST_SKIP() << kNoSystemClients;
    // With "/tmp/" in front the path has 125 bytes, over the 107 that fit.
    const std::string long_path(120, 'x');
    const struct {
        const char* definition;
        std::string message;
    } cases[] = {
        {"db_per_step 0", "db_per_step must be a number of dB above 0 and at most 655.35"},
        {"db_per_step -1", "db_per_step must be a number of dB above 0 and at most 655.35"},
        {"db_per_step 700", "db_per_step must be a number of dB above 0 and at most 655.35"},
        {"db_per_step \"one\"", "db_per_step must be a number of dB above 0 and at most 655.35"},
        {"socket 5", "socket must be a string (the control socket's path)"},
        {"volume 3", "unknown field volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        tt::ScopedTempDir dir;
        // No daemon is started, so the refusal must come from the definition itself. A new
        // directory per case gives each definition its own asoundrc.
        tt::AlsaClients alsa(dir, dir.file("tess"),
                             std::string("ctl.bad { type tessvol ") + c.definition + " }\n");
        const tt::ProcessResult r = alsa.amixer({"sget", "Master"}, "bad");
        EXPECT_NE(r.exit_status, 0);
        EXPECT_NE(r.err.find("tessvol: " + c.message), std::string::npos) << r.err;
    }
    // Never cut: a path that does not fit is refused.
    tt::ScopedTempDir dir;
    tt::AlsaClients alsa(dir, "/tmp/" + long_path);
    const tt::ProcessResult r = alsa.amixer({"sget", "Master"});
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err.find("tessvol: the socket path does not fit a Unix socket address (at most "
                         "107 bytes)"),
              std::string::npos)
        << r.err;
}

TEST(AmixerWithoutDaemonTest, ReadsShowMutedZeroAndWritesFail) {
    if (!tt::AlsaClients::system_clients()) GTEST_SKIP() << kNoSystemClients;
    tt::ScopedTempDir dir;
    tt::AlsaClients alsa(dir, dir.file("tess"));
    // A read succeeds without a daemon, showing step 0 and the switch off; the writes below must
    // fail instead of seeming to work.
    const tt::ProcessResult get = alsa.amixer({"sget", "Master"});
    EXPECT_EQ(get.exit_status, 0) << get.err;
    EXPECT_NE(get.out.find("Mono: Playback 0 [0%] [off]"), std::string::npos) << get.out;

    const tt::ProcessResult set = alsa.amixer({"sset", "Master", "40"});
    EXPECT_NE(set.exit_status, 0);
    EXPECT_NE(set.err.find("tessvol: GET_STATUS: tessvold at " + dir.file("tess") +
                           ": Connection refused"),
              std::string::npos)
        << set.err;
    const tt::ProcessResult cset = alsa.amixer({"cset", "numid=1", "40"});
    EXPECT_NE(cset.exit_status, 0);
    EXPECT_NE(cset.err.find("Connection refused"), std::string::npos) << cset.err;
}

// Another user's server at the socket path: the plugin refuses it, says
// who it is, and sends it nothing.
TEST(AmixerImpostorTest, AServerOfAnotherUserIsRefused) {
    if (const std::string why = tt::impostor_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!tt::AlsaClients::system_clients()) GTEST_SKIP() << kNoSystemClients;
    tt::ScopedTempDir dir;
    // Lets another user create the socket in this directory; the sticky bit keeps users from
    // removing files they don't own.
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir.file("tess");
    // 65534 is the id of the user nobody, the name that the refusal must show.
    tt::Impostor impostor(path, 65534, dir.path());
    ASSERT_TRUE(impostor.listening()) << impostor.output();
    tt::AlsaClients alsa(dir, path);
    const std::string refusal = path + " is served by user nobody, not by the daemon";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sset", "Master", "20"}, {"sget", "Master"}}) {
        SCOPED_TRACE(args[0]);
        const tt::ProcessResult r = alsa.amixer(args);
        EXPECT_NE(r.err.find("tessvol: GET_STATUS: " + refusal), std::string::npos) << r.err;
        // A failing exit status is required for the write alone, because a read can exit with 0
        // without a usable daemon, as the test without one shows.
        if (args[0] == "sset") {
            EXPECT_NE(r.exit_status, 0);
        }
    }
    EXPECT_EQ(impostor.received(), "");
}

// The test's configuration names this build's plugin without hiding the
// machine's: a device of another plugin (libasound2-plugins' upmix, on the
// null device) opens beside tessvol.
TEST(AlsaConfigurationTest, TheMachinesOtherPluginsStillLoad) {
    const std::string upmix = TESSVOL_MACHINE_ALSA_PLUGINS "/libasound_module_pcm_upmix.so";
    if (!tt::file_exists(upmix))
        GTEST_SKIP() << "libasound2-plugins is not installed: no " << upmix;
    if (!tt::AlsaClients::system_clients()) GTEST_SKIP() << kNoSystemClients;
    tt::ScopedTempDir dir;
    tt::AlsaClients alsa(dir, dir.file("tess"),
                         "pcm.upmix_null { type upmix slave.pcm \"null\" }\n");
    const tt::ProcessResult play = tt::run_program(
        {"aplay", "-q", "-t", "raw", "-f", "S16_LE", "-r", "48000", "-c", "2", "-D", "upmix_null"},
        alsa.env());
    EXPECT_EQ(play.exit_status, 0) << play.err;
    // No daemon runs here; the read still exits with 0, which shows that tessvol loads from the
    // same configuration as upmix.
    const tt::ProcessResult get = alsa.amixer({"sget", "Master"});
    EXPECT_EQ(get.exit_status, 0) << get.err;
}

}  // namespace
