// Remote keys through a real lircd and the daemon's lircrc: what each config
// string does, seen in the relay log and in what the shell commands leave.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "lircd.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;  // key, remote

// Step 31 with no state file; the relay bytes of the steps a case reaches.
constexpr uint8_t kPre = 0x3f;
constexpr uint8_t kStep32 = 0xdf, kStep33 = 0xde, kMuted31 = 0xa0, kMuted32 = 0x9f;

const std::string kVolumeKeys = tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc");

struct DispatchCase {
    const char* name;
    std::string lircrc;       // @DIR@: the test's directory
    const char* stored_step;  // state file text, or null for none
    Keys keys;
    std::vector<uint8_t> relay;  // written after start-up
    std::string commands;        // DIR/cmd.log afterwards
};

void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.name;
}

const DispatchCase kCases[] = {
    {"VolumeAndMuteKeys",
     kVolumeKeys +
         "begin\n prog = tessvold\n button = KEY_1\n config = echo one >> @DIR@/cmd.log\nend\n",
     nullptr,
     {{"KEY_VOLUMEUP", "demo"},
      {"KEY_VOLUMEUP", "demo"},
      {"KEY_VOLUMEDOWN", "demo"},
      {"KEY_MUTE", "demo"},
      {"KEY_1", "demo"},
      {"KEY_MUTE", "demo"}},
     {kPre, kStep32, kStep33, kPre, kStep32, kMuted32, kPre, kStep32},
     "one\n"},
    {"WordInCapitals",
     "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = HARDWARE_CONTROL\nend\n"
     "begin\n prog = tessvold\n button = KEY_MUTE\n config = Hardware_Control\nend\n",
     nullptr,
     {{"KEY_VOLUMEUP", "demo"}, {"KEY_MUTE", "demo"}},
     {kPre, kStep32, kMuted32},
     ""},
    {"UpAtTopWritesNothing", kVolumeKeys, "3f", {{"KEY_VOLUMEUP", "demo"}}, {}, ""},
    {"DownAtBottomWritesNothing", kVolumeKeys, "0", {{"KEY_VOLUMEDOWN", "demo"}}, {}, ""},
    // \040 is liblirc_client's escape for a blank it would otherwise strip;
    // the shell then finds DIR/bin/hardware_control.
    {"TrailingBlankGoesToShell",
     "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = hardware_control\\040\nend\n",
     nullptr,
     {{"KEY_VOLUMEUP", "demo"}},
     {},
     "script\n"},
    // The command records how many relay writes it saw: 4, the step up had
    // already been written.
    {"LocalThenCommandInFileOrder",
     "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n"
     "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n"
     " config = wc -l < @DIR@/board/relay.log >> @DIR@/cmd.log\nend\n",
     nullptr,
     {{"KEY_VOLUMEUP", "demo"}},
     {kPre, kStep32},
     "4\n"},
    {"OtherProgramsEntriesDoNothing",
     "begin\n prog = other\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n"
     "begin\n prog = other\n button = KEY_1\n config = echo other >> @DIR@/cmd.log\nend\n",
     nullptr,
     {{"KEY_VOLUMEUP", "demo"}, {"KEY_1", "demo"}},
     {},
     ""},
    // The whole line is searched: the remote's name counts, volume keys
    // first; a play key on another remote does nothing.
    {"RemoteNamedKeyMute",
     "begin\n prog = tessvold\n button = KEY_PLAY\n config = hardware_control\nend\n"
     "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n",
     nullptr,
     {{"KEY_PLAY", "demo"}, {"KEY_PLAY", "KEY_MUTE_box"}, {"KEY_VOLUMEUP", "KEY_MUTE_box"}},
     {kMuted31, kPre, kStep32},
     ""},
    // An entry counts only in its mode, a sequence only once it is whole:
    // the first KEY_VOLUMEUP of each does nothing.
    {"ModeEntryOnlyInItsMode",
     "begin\n prog = tessvold\n button = KEY_1\n mode = vol\nend\n"
     "begin vol\n begin\n  prog = tessvold\n  button = KEY_VOLUMEUP\n"
     "  config = hardware_control\n end\nend vol\n",
     nullptr,
     {{"KEY_VOLUMEUP", "demo"}, {"KEY_1", "demo"}, {"KEY_VOLUMEUP", "demo"}},
     {kPre, kStep32},
     ""},
    {"SequenceOnlyWhenWhole",
     "begin\n prog = tessvold\n button = KEY_1\n button = KEY_VOLUMEUP\n"
     " config = hardware_control\nend\n",
     nullptr,
     {{"KEY_VOLUMEUP", "demo"}, {"KEY_1", "demo"}, {"KEY_VOLUMEUP", "demo"}},
     {kPre, kStep32},
     ""},
};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, RelayLogAndCommands) {
    const DispatchCase& c = GetParam();
    tt::LircSession s;
    // A stand-in for a program named like the word, so a config string that
    // reaches the shell shows.
    const std::string bin = s.dir.file("bin");
    mkdir(bin.c_str(), 0755);
    tt::write_file(bin + "/hardware_control",
                   "#!/bin/sh\necho script >> " + s.dir.file("cmd.log") + "\n");
    chmod((bin + "/hardware_control").c_str(), 0755);
    s.daemon.env.push_back({"PATH", bin + ":/usr/bin:/bin"});
    if (c.stored_step) tt::write_file(s.daemon.state_path(), c.stored_step);
    s.write_lircrc(c.lircrc);
    ASSERT_TRUE(s.start()) << s.daemon.err();

    for (const auto& [key, remote] : c.keys) ASSERT_TRUE(s.lircd.press(key, remote));
    ASSERT_TRUE(s.sync()) << s.daemon.err();
    // Commands run on their own: wait until all have ended.
    ASSERT_TRUE(tt::wait_until([&] { return s.daemon.children().empty(); }));

    EXPECT_EQ(s.relay_since_start(), c.relay);
    EXPECT_EQ(tt::read_file(s.dir.file("cmd.log")), c.commands);
    EXPECT_TRUE(s.daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Lircrc, Dispatch, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// -n: the daemon registers under that name and only its entries count.
TEST(LircName, OptionPicksTheEntries) {
    tt::LircSession s;
    s.write_lircrc(
        "begin\n prog = tessvold\n button = KEY_VOLUMEDOWN\n config = hardware_control\nend\n"
        "begin\n prog = livingroom\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n",
        "livingroom");
    ASSERT_TRUE(s.start({"-n", "livingroom"})) << s.daemon.err();
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEDOWN"));
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    ASSERT_TRUE(s.sync()) << s.daemon.err();
    EXPECT_EQ(s.relay_since_start(), (std::vector<uint8_t>{kPre, kStep32}));
}

// Keys that reach the daemon together (one write on lircd's side) all act,
// though liblirc_client keeps all but the first in its own buffer.
TEST(LircBurst, KeysBackToBackAllAct) {
    tt::LircSession s;
    s.write_lircrc(kVolumeKeys);
    ASSERT_TRUE(s.start()) << s.daemon.err();

    std::string lines;
    for (int i = 0; i < 5; ++i) lines += tt::simulate_line("KEY_VOLUMEUP");
    ASSERT_TRUE(s.lircd.simulate_raw(lines));
    // No later key may be needed to flush the last ones.
    const std::vector<uint8_t> steps = {kPre, kStep32, kStep33, 0xdd, 0xdc, 0xdb};
    EXPECT_TRUE(tt::wait_until([&] { return s.relay_since_start() == steps; }))
        << "relay bytes written: " << s.relay_since_start().size();

    // irsend in a tight loop: 35, 34, 33, 32 and 31 (the last two with
    // their pre-step).
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.lircd.press("KEY_VOLUMEDOWN"));
    EXPECT_TRUE(tt::wait_until([&] { return s.relay_since_start().size() == steps.size() + 7; }));
    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "31");
}

// Keys whose commands take time do not hold up the control socket: a
// request is answered between two of them, not once all that lircd has
// delivered has run (60 keys of a 0.2 s command: 12 s, past the reply's
// 10 s).
TEST(LircBurst, RequestsAreAnsweredBetweenSlowCommands) {
    tt::LircSession s;
    s.write_lircrc("begin\n prog = tessvold\n button = KEY_1\n config = sleep 0.2\nend\n");
    ASSERT_TRUE(s.start()) << s.daemon.err();

    std::string lines;
    for (int i = 0; i < 60; ++i) lines += tt::simulate_line("KEY_1");
    ASSERT_TRUE(s.lircd.simulate_raw(lines));
    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "31");
}

// Descriptors beyond 0-2 that can only have come from the daemon: sockets,
// pipes, event descriptors, files in the test's directory. (A program may
// briefly hold a file of its own, such as a locale.)
std::vector<std::string> daemon_descriptors(pid_t pid, const std::string& test_dir) {
    std::vector<std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "0" || name == "1" || name == "2") continue;
        char buf[256] = {};
        if (readlink((dir + "/" + name).c_str(), buf, sizeof buf - 1) < 0) continue;
        const std::string target = buf;
        for (const std::string& prefix :
             {std::string("socket:"), std::string("pipe:"), std::string("anon_inode:"), test_dir}) {
            if (target.rfind(prefix, 0) == 0) found.push_back(name + " -> " + target);
        }
    }
    closedir(d);
    return found;
}

// A command runs with the stop signals unblocked and SIGPIPE at its default,
// holds none of the daemon's descriptors, and a stop signal that arrives
// while it runs stops the daemon at once; the command goes on by itself.
TEST(LircCommand, RunsAsFromAShellAndOutlivesAStop) {
    tt::LircSession s;
    const std::string d = s.dir.path();
    s.write_lircrc(
        "begin\n prog = tessvold\n button = KEY_1\n"
        " config = grep -E '^Sig(Blk|Ign)' /proc/self/status > " +
        d +
        "/signals; "
        "sleep 30 > /dev/null 2>&1 & echo $! > " +
        d +
        "/child; "
        "touch " +
        d + "/started; while [ ! -e " + d +
        "/go ]; do sleep 0.05; done; "
        "echo finished > " +
        d +
        "/finished\n"
        "end\n");
    ASSERT_TRUE(s.start()) << s.daemon.err();
    ASSERT_TRUE(s.lircd.press("KEY_1"));
    ASSERT_TRUE(tt::wait_until([&] { return tt::file_exists(s.dir.file("started")); }));

    // Signals 1 to 31 only: glibc's spawn (system() as well) leaves its own
    // two internal ones ignored.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(std::sscanf(tt::read_file(s.dir.file("signals")).c_str(), "SigBlk: %llx SigIgn: %llx",
                          &blocked, &ignored),
              2);
    EXPECT_EQ(blocked & 0x7fffffff, 0u);
    EXPECT_EQ(ignored & 0x7fffffff, 0u);
    const pid_t child = std::stoi(tt::read_file(s.dir.file("child")));
    // Until it runs sleep the forked shell may hold descriptors of its own
    // (dash keeps saved ones there, closed on exec).
    const std::string comm = "/proc/" + std::to_string(child) + "/comm";
    ASSERT_TRUE(tt::wait_until([&] { return tt::read_file(comm) == "sleep\n"; }));
    EXPECT_EQ(daemon_descriptors(child, s.dir.path()), std::vector<std::string>{});

    s.daemon.signal(SIGTERM);
    const tt::ProcessResult r = s.daemon.wait_exit();
    EXPECT_FALSE(r.timed_out) << "the stop waited for the command";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(tt::file_exists(s.daemon.socket_path()));
    EXPECT_FALSE(tt::file_exists(s.dir.file("finished")));
    tt::write_file(s.dir.file("go"), "");
    EXPECT_TRUE(tt::wait_until([&] { return tt::file_exists(s.dir.file("finished")); }));
    kill(child, SIGKILL);
}

// Several commands of one key start in the order of the file, a local action
// between them in its place. They run side by side, so the order shows in
// their process ids (given out in rising order, modulo pid_max).
TEST(LircCommand, CommandsStartInFileOrder) {
    tt::LircSession s;
    s.write_lircrc(
        "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = echo $$ > @DIR@/first\nend\n"
        "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n config = hardware_control\nend\n"
        "begin\n prog = tessvold\n button = KEY_VOLUMEUP\n"
        " config = wc -l < @DIR@/board/relay.log > @DIR@/second_saw; echo $$ > @DIR@/second\n"
        "end\n");
    ASSERT_TRUE(s.start()) << s.daemon.err();
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    ASSERT_TRUE(s.sync()) << s.daemon.err();
    ASSERT_TRUE(tt::wait_until([&] { return s.daemon.children().empty(); }));

    const long pid_max = std::stol(tt::read_file("/proc/sys/kernel/pid_max"));
    const long first = std::stol(tt::read_file(s.dir.file("first")));
    const long second = std::stol(tt::read_file(s.dir.file("second")));
    const long distance = ((second - first) % pid_max + pid_max) % pid_max;
    EXPECT_GT(distance, 0);
    EXPECT_LT(distance, pid_max / 2) << "first " << first << ", second " << second;
    // Start-up's two bytes and the step up's two.
    EXPECT_EQ(tt::read_file(s.dir.file("second_saw")), "4\n");
}

// A slow command does not hold the loop: requests and keys are served while
// it runs, it completes, and its end is taken without the loop waking up in
// between.
TEST(LircCommand, SlowCommandRunsBesideTheLoop) {
    tt::LircSession s;
    s.write_lircrc(kVolumeKeys +
                   "begin\n prog = tessvold\n button = KEY_1\n"
                   " config = touch @DIR@/started; sleep 3; touch @DIR@/done\nend\n");
    ASSERT_TRUE(s.start()) << s.daemon.err();
    ASSERT_TRUE(s.lircd.press("KEY_1"));
    ASSERT_TRUE(tt::wait_until([&] { return tt::file_exists(s.dir.file("started")); }));

    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "31");
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    EXPECT_TRUE(tt::wait_until([&] { return s.relay_since_start().size() == 2; }));
    EXPECT_EQ(s.relay_since_start(), (std::vector<uint8_t>{kPre, kStep32}));
    EXPECT_FALSE(tt::file_exists(s.dir.file("done"))) << "the loop waited for the command";
    const long switches = s.daemon.main_thread_switches();

    EXPECT_TRUE(tt::wait_until([&] { return tt::file_exists(s.dir.file("done")); }));
    // Reaped: no zombie is left behind.
    EXPECT_TRUE(tt::wait_until([&] { return s.daemon.children().empty(); }));
    // One wake-up for the command's end, not a poll.
    EXPECT_LT(s.daemon.main_thread_switches() - switches, 10);
    EXPECT_EQ(tt::request(s.daemon.socket_path(), "GET_VOLUME"), "32");
}

// A key and new connections that are ready together are all taken in that
// cycle. The daemon is stopped while both queue up; the first client's
// request is read in the cycle after its accept, and already sees the key.
TEST(LircWithClients, KeyIsNotHeldBackByConnections) {
    tt::LircSession s;
    s.write_lircrc(kVolumeKeys);
    ASSERT_TRUE(s.start()) << s.daemon.err();

    s.daemon.signal(SIGSTOP);
    std::vector<std::unique_ptr<tt::ControlClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<tt::ControlClient>(s.daemon.socket_path()));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send("GET_VOLUME"));
    }
    // lircd has passed the key on to its clients before it answers irsend.
    ASSERT_TRUE(s.lircd.press("KEY_VOLUMEUP"));
    s.daemon.signal(SIGCONT);

    for (auto& c : clients) EXPECT_EQ(c->receive().value_or("<no reply>"), "32");
}

}  // namespace
