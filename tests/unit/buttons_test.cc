// The button handler on the simulated board's interrupt thread: every port
// value it may read, with LIRC handling off and on, the lircrc entries it
// binds, and presses during shut-down.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attenuator.h"
#include "board/board.h"
#include "buttons.h"
#include "harness.h"
#include "key_simulation.h"
#include "lifecycle.h"
#include "lircd_conf_fixture.h"
#include "scripted_lircd.h"

namespace {

using namespace std::chrono_literals;

// The interrupt thread is made once per process; it counts finished presses.
std::mutex handled_mutex;
std::condition_variable handled_changed;
// Only grows. A press counts as done once this passes the value noted before it, so no test has to
// reset it.
unsigned handled = 0;

// The count rises only after process_event has returned, so whoever sees the new count can rely on
// that press's relay bytes and messages being out.
void counted_event() {
    process_event();
    std::lock_guard lock(handled_mutex);
    ++handled;
    handled_changed.notify_all();
}

// One simulated board and one interrupt thread for the whole process.
class SimulatedBoard : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(setenv("TESSVOLD_BOARD", sim.board_env().c_str(), 1), 0);
        ASSERT_GE(wiringPiSetup(), 0);
        swFd = static_cast<unsigned>(wiringPiI2CSetup(switchAddr));
        rlyFd = static_cast<unsigned>(wiringPiI2CSetup(relayAddr));
        // Registered last, since a press needs the handles opened above.
        ASSERT_GE(wiringPiISR(5, INT_EDGE_FALLING, counted_event), 0);
    }
    tt::ScopedTempDir dir;
    tt::SimBoard sim{dir.file("board")};
};

// Runs during static initialisation, before main. googletest owns the object and calls its SetUp
// ahead of the first test; the cast is needed because the registration returns the base type.
SimulatedBoard* const simulated =
    static_cast<SimulatedBoard*>(testing::AddGlobalTestEnvironment(new SimulatedBoard));
const tt::SimBoard* const board = &simulated->sim;

using keys::lircrc_entry;

// Buttons 1 and 4 local, 2 a key, no BUTTON3, and a second BUTTON4 that
// must never count.
const std::string kLircrc =
    lircrc_entry("BUTTON1", "hardware_control") + lircrc_entry("BUTTON2", "KEY_PLAY") +
    lircrc_entry("BUTTON4", "key_volumeup") + lircrc_entry("BUTTON4", "hardware_control");

class ButtonsTest : public testing::Test {
  protected:
    void SetUp() override {
        attenuator_reset_for_test();
        ir_Enable = false;
        // The relay log is shared by all tests of the process and keeps growing; bytes before this
        // mark belong to earlier tests.
        mark = board->relay_bytes().size();
    }

    void TearDown() override {
        // FailedReadIsReportedTwice leaves this fault on, and the board outlives the test.
        board->set_fault("fail-read", false);
        close_command_connection();
        // Null when use_lirc never ran or when a test has handed the config to release_for_test,
        // which frees it itself.
        if (lircrc != nullptr) lirc_freeconfig(lircrc);
        lircrc = nullptr;
        bind_buttons(nullptr);
        if (config_remotes != nullptr) free_config(config_remotes);
        config_remotes = nullptr;
    }

    // LIRC handling on with these files, the command connection to a
    // scripted lircd.
    void use_lirc(const std::string& lircrc_text, const std::string& conf = keys::demo_remote()) {
        ir_Enable = true;
        config_remotes = keys::read_remotes(dir, conf);
        ASSERT_NE(config_remotes, nullptr);
        lircrc = keys::read_lircrc(dir, lircrc_text);
        ASSERT_NE(lircrc, nullptr);
        bind_buttons(lircrc);

        lircd = std::make_unique<ScriptedLircd>(dir.file("lircd"));
        ASSERT_TRUE(lircd->listening());
        // The scripted lircd must be listening and its path be in the environment before the
        // connection below is made.
        ASSERT_EQ(setenv("LIRC_SOCKET_PATH", dir.file("lircd").c_str(), 1), 0);
        ASSERT_EQ(socket_communication_for_switch(), 0);
    }

    struct Outcome {
        std::vector<uint8_t> bytes;  // relay bytes the press wrote
        std::string out;
        std::string err;
    };
    // Plays one press from start to end and returns only what it added. With mark at 2 and three
    // bytes in the log afterwards, bytes holds the third one and mark moves to 3.
    Outcome press(uint8_t port) {
        unsigned before;
        {
            std::lock_guard lock(handled_mutex);
            before = handled;
        }
        // Capturing starts before the press, because the interrupt thread may print as soon as the
        // port value is written.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        board->press(port);
        {
            std::unique_lock lock(handled_mutex);
            // EXPECT, since ASSERT cannot be used in a function that returns a value. After a
            // timeout the captures below are still ended.
            EXPECT_TRUE(handled_changed.wait_for(lock, 20s, [&] { return handled > before; }))
                << "the press was never handled";
        }
        Outcome o;
        o.err = testing::internal::GetCapturedStderr();
        o.out = testing::internal::GetCapturedStdout();
        const std::vector<uint8_t> all = board->relay_bytes();
        o.bytes.assign(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        mark = all.size();
        return o;
    }

    // Gives an empty list without a scripted lircd, so tests can call it with LIRC handling off
    // too.
    std::vector<std::string> simulated() const {
        return lircd ? lircd->lines() : std::vector<std::string>{};
    }

    tt::ScopedTempDir dir;
    lirc_config* lircrc = nullptr;
    std::unique_ptr<ScriptedLircd> lircd;
    size_t mark = 0;
};

// From step 31 with sound on.
constexpr uint8_t kMuted31 = 0xa0;
// In these values the low six bits are the step inverted: 0xe1 ends in 100001, inverted 011110,
// which is 30. In the same way 0xa0 gives 31 and 0xdf gives 32.
constexpr uint8_t kStep30 = 0xe1;
const std::vector<uint8_t> kStep32 = {0x3f, 0xdf};  // with the pre-step

const char kSorry[] = " Sorry ! Play/Pause button used only, when LIRC runs !!!!\n";
const char kNullString[] = "\n NULL string \n";

struct PortCase {
    uint8_t port;
    std::vector<uint8_t> bytes;
    std::string out;
};

// googletest finds this by argument-dependent lookup and shows the port in its messages instead of
// the raw bytes of the struct.
void PrintTo(const PortCase& c, std::ostream* os) {
    *os << "port " << std::hex << int{c.port};
}

// A pressed button pulls its line low: 0xf7 clears bit 3 (mute), 0xfb bit 2 (play), 0xfd bit 1
// (down) and 0xfe bit 0 (up). Exactly one cleared bit among these counts; 0xf6 clears bits 3 and
// 0, and 0x77 bits 7 and 3, so both do nothing.
const PortCase kWithoutLirc[] = {
    {0xf7, {kMuted31}, ""},
    {0xfd, {kStep30}, ""},
    {0xfe, kStep32, ""},
    {0xfb, {}, kSorry},
    // No button, two at once, a line of 4..7 low, alone or with a button.
    {0xff, {}, ""},
    {0xf6, {}, ""},
    {0x77, {}, ""},
    {0xef, {}, ""},
    {0x7e, {}, ""},
    {0x00, {}, ""},
};

class WithoutLirc : public ButtonsTest, public testing::WithParamInterface<PortCase> {};

TEST_P(WithoutLirc, PortValue) {
    const PortCase& c = GetParam();
    const Outcome o = press(c.port);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Buttons, WithoutLirc, testing::ValuesIn(kWithoutLirc));

struct LircCase {
    const char* name;
    std::string lircrc;
    uint8_t port;
    std::vector<uint8_t> bytes;
    std::string out;
    std::string err;
    std::vector<std::string> simulated;
};

void PrintTo(const LircCase& c, std::ostream* os) {
    *os << c.name;
}

// BUTTON1 to BUTTON4 are bits 3 down to 0 of the port. The rows fix how an entry is read:
// hardware_control must be in lower case but may stand among other text, while key names match in
// either case. BUTTON2 has no local action, so there hardware_control is looked up as a key and
// reported.
const LircCase kWithLirc[] = {
    {"button1_hardware_control_mutes", kLircrc, 0xf7, {kMuted31}, "", "", {}},
    {"button2_simulates_its_key",
     kLircrc,
     0xfb,
     {},
     "",
     "",
     {"SIMULATE 0000000000010005 00 KEY_PLAY demo\n"}},
    {"button3_without_entry", kLircrc, 0xfd, {}, kNullString, "", {}},
    {"first_of_two_button4_entries_counts",
     kLircrc,
     0xfe,
     {},
     "",
     "",
     {"SIMULATE 0000000000010002 00 KEY_VOLUMEUP demo\n"}},
    {"no_button_pressed", kLircrc, 0xff, {}, "", "", {}},
    {"two_buttons_pressed", kLircrc, 0xf6, {}, "", "", {}},
    {"upper_line_low", kLircrc, 0x77, {}, "", "", {}},
    {"lower_case_button1_is_not_button1",
     lircrc_entry("button1", "hardware_control"),
     0xf7,
     {},
     kNullString,
     "",
     {}},
    {"button1_as_second_button_is_not_found",
     lircrc_entry("  button = KEY_MUTE\n  button = BUTTON1\n  config = hardware_control\n"),
     0xf7,
     {},
     kNullString,
     "",
     {}},
    {"button1_entry_naming_a_remote_is_found",
     lircrc_entry("  remote = other\n  button = BUTTON1\n  config = hardware_control\n"),
     0xf7,
     {kMuted31},
     "",
     "",
     {}},
    {"another_programs_entry_is_not_ours",
     "begin\n  prog = irexec\n  button = BUTTON1\n  config = KEY_PLAY\nend\n" +
         lircrc_entry("BUTTON1", "hardware_control"),
     0xf7,
     {kMuted31},
     "",
     "",
     {}},
    {"hardware_control_among_other_text_is_local",
     lircrc_entry("BUTTON3", "hardware_control and more"),
     0xfd,
     {kStep30},
     "",
     "",
     {}},
    {"hardware_control_in_capitals_is_a_key_name",
     lircrc_entry("BUTTON1", "HARDWARE_CONTROL"),
     0xf7,
     {},
     "",
     "tessvold: BUTTON1 has no key to simulate: \"HARDWARE_CONTROL\" is no key of remote demo\n",
     {}},
    {"button2_hardware_control_is_no_key",
     lircrc_entry("BUTTON2", "hardware_control"),
     0xfb,
     {},
     "",
     "tessvold: BUTTON2 has no key to simulate: \"hardware_control\" is no key of remote demo\n",
     {}},
    {"button4_bound_to_a_key",
     lircrc_entry("BUTTON4", "KEY_MUTE"),
     0xfe,
     {},
     "",
     "",
     {"SIMULATE 0000000000010004 00 KEY_MUTE demo\n"}},
};

class WithLirc : public ButtonsTest, public testing::WithParamInterface<LircCase> {};

TEST_P(WithLirc, Press) {
    const LircCase& c = GetParam();
    use_lirc(c.lircrc);
    const Outcome o = press(c.port);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(simulated(), c.simulated);
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Buttons, WithLirc, testing::ValuesIn(kWithLirc),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ButtonsTest, FailedReadIsReportedTwice) {
    // LIRC off has to come first: use_lirc switches handling on, and nothing in the loop switches
    // it off again.
    for (const bool lirc : {false, true}) {
        SCOPED_TRACE(lirc ? "LIRC on" : "LIRC off");
        if (lirc) use_lirc(kLircrc);
        board->set_fault("fail-read", true);
        // 0xf7 would mute if it could be read, so the empty byte list shows that the failed read
        // is not acted on.
        const Outcome o = press(0xf7);
        EXPECT_EQ(o.err, "Error: Reading from I2C\nError: Reading from I2C\n");
        EXPECT_EQ(o.bytes, std::vector<uint8_t>{});
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(simulated(), std::vector<std::string>{});
    }
}

TEST_F(ButtonsTest, BindingTakesTheFirstEntryOfEachButton) {
    use_lirc(kLircrc + lircrc_entry("BUTTON3", "KEY_VOLUMEDOWN"));
    // The index is the button number less one. kLircrc also binds BUTTON4 to hardware_control
    // further down; index 3 must keep the earlier key_volumeup.
    EXPECT_STREQ(glb_string[0], "hardware_control");
    EXPECT_STREQ(glb_string[1], "KEY_PLAY");
    EXPECT_STREQ(glb_string[2], "KEY_VOLUMEDOWN");
    EXPECT_STREQ(glb_string[3], "key_volumeup");
    // hardware_control names no key, so there is no code to point to. For BUTTON4 the name found
    // is in the remote's capitals, although the entry is in lower case.
    EXPECT_EQ(ptr[0], nullptr);
    ASSERT_NE(ptr[3], nullptr);
    EXPECT_STREQ(ptr[3]->name, "KEY_VOLUMEUP");
}

// Shut-down frees the lircrc strings and closes the command connection.
lirc_config* released_config;
// Atomic because the shut-down thread sets it while the test thread looks at it.
std::atomic<bool> released{false};
// Passed as a plain function, which cannot capture anything, so the config reaches it through
// released_config. The flag is set last and thus means that both steps are done.
void release_for_test() {
    lirc_freeconfig(released_config);
    close_command_connection();
    released = true;
}

TEST_F(ButtonsTest, PressAfterReleaseTouchesNothing) {
    use_lirc(kLircrc);
    // Takes the config away from the fixture; otherwise TearDown would free it a second time.
    released_config = std::exchange(lircrc, nullptr);
    release_lirc_under_button_lock(release_for_test);
    // With kLircrc each of these ports had a visible effect before the release, 0xfd at least the
    // NULL string message. Complete silence shows that the press ends before the freed strings are
    // used.
    for (const uint8_t port : {0xf7, 0xfb, 0xfd, 0xfe}) {
        const Outcome o = press(port);
        EXPECT_EQ(o.bytes, std::vector<uint8_t>{});
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(simulated(), std::vector<std::string>{});
}

TEST_F(ButtonsTest, ReleaseWaitsForThePressInProgress) {
    use_lirc(kLircrc);
    released_config = std::exchange(lircrc, nullptr);
    released = false;
    // The scripted lircd now keeps back its reply, which holds the press in the middle of its
    // exchange.
    lircd->hold();
    testing::internal::CaptureStderr();
    // Written to the board directly: the fixture's press() would wait for the handler to finish,
    // which it cannot do while the reply is held.
    board->press(0xfb);
    // Makes sure the press has sent its command before shut-down starts; otherwise shut-down could
    // get in first and the test would prove nothing.
    ASSERT_TRUE(lircd->wait_for_lines(1));
    std::thread shut_down([] { release_lirc_under_button_lock(release_for_test); });
    // The exchange is waiting for its reply: shut-down must not get in.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(released);
    // The reply lets the press finish and give up the lock, and only then can the other thread run
    // release_for_test.
    lircd->release();
    shut_down.join();
    EXPECT_TRUE(released);
    std::unique_lock lock(handled_mutex);
    EXPECT_TRUE(handled_changed.wait_for(lock, 20s, [] { return handled > 0; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
