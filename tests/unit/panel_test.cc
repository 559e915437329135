// The front panel on the simulated board's edge thread: every port value
// it may read, with LIRC handling off and on, the lircrc entries it binds,
// and local buttons that never wait behind a simulation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "board/edge_watch.h"
#include "board/sim_board.h"
#include "core/attenuator.h"
#include "harness.h"
#include "lirc/key_simulator.h"
#include "lircd_conf_fixture.h"
#include "panel/panel.h"
#include "scripted_lircd.h"

namespace {

using namespace std::chrono_literals;
using keys::lircrc_entry;

// Hands each edge to the panel and counts the presses it has finished.
class CountingHandler final : public ButtonHandler {
  public:
    // Keeps a reference, so the panel must outlive the handler.
    explicit CountingHandler(Panel& panel) : panel_(panel) {}
    // The panel runs first and outside the lock. Once a waiter sees the new count, that press has
    // finished its relay writes and messages, though a key it queued may still be on its way to
    // lircd.
    void on_button_edge() override {
        panel_.on_button_edge();
        std::lock_guard lock(mutex_);
        ++handled_;
        changed_.notify_all();
    }
    unsigned handled() const {
        std::lock_guard lock(mutex_);
        return handled_;
    }
    // The predicate is tested before sleeping, so a press that finished earlier is not missed.
    // False means the count was not reached within 20 seconds.
    bool wait_for(unsigned count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return handled_ >= count; });
    }

  private:
    Panel& panel_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    unsigned handled_ = 0;
};

// Buttons 1 and 4 local, 2 a key, no BUTTON3, and a second BUTTON4 that
// must never count.
const std::string kLircrc =
    lircrc_entry("BUTTON1", "hardware_control") + lircrc_entry("BUTTON2", "KEY_PLAY") +
    lircrc_entry("BUTTON4", "key_volumeup") + lircrc_entry("BUTTON4", "hardware_control");

// Carries a press from the simulated port through the edge thread and counter to the panel, then
// collects the relay bytes, the printed text and the keys sent to lircd. Members are built in the
// order declared and destroyed in reverse, so each one may refer to those above it.
class PanelTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(board.set_up()); }

    // LIRC handling on with these files, the command connection to a
    // scripted lircd.
    void use_lirc(const std::string& lircrc_text, const std::string& conf = keys::demo_remote()) {
        // The order matters: remotes are loaded before the panel binds its entries to keys, and
        // the scripted lircd listens before keys connects to it. Call this before watch(), since
        // the binding must be in place when edges start to arrive.
        ASSERT_TRUE(keys.load_remotes(keys::write_lircd_conf(dir, conf).c_str(), keys::no_stop()));
        lircrc = keys::read_lircrc(dir, lircrc_text);
        ASSERT_NE(lircrc, nullptr);
        // The panel gets a bare pointer; the fixture's lircrc member keeps ownership.
        panel.use_lirc(lircrc.get(), "tessvold", keys);
        lircd = std::make_unique<ScriptedLircd>(dir.file("lircd"));
        ASSERT_TRUE(lircd->listening());
        ASSERT_TRUE(keys.connect());
        ASSERT_TRUE(keys.start());
    }

    void watch() {
        // Started by the first press rather than in SetUp, which leaves a test room to call
        // use_lirc. Later presses share the running watch.
        if (edges.running()) return;
        ASSERT_TRUE(board.watch_buttons(counter, edges));
    }

    struct Outcome {
        std::vector<uint8_t> bytes;  // relay bytes the press wrote
        std::string out;
        std::string err;
    };
    Outcome press(uint8_t port) {
        watch();
        // Taken before the press, so that before + 1 can only be reached by an edge handled from
        // here on.
        const unsigned before = counter.handled();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        sim.press(port);
        // ASSERT cannot be used in a function that returns a value, and both captures must still
        // be closed after a timeout.
        EXPECT_TRUE(counter.wait_for(before + 1)) << "the press was never handled";
        Outcome o;
        o.err = testing::internal::GetCapturedStderr();
        o.out = testing::internal::GetCapturedStdout();
        const std::vector<uint8_t> all = sim.relay_bytes();
        // relay_bytes() gives everything written so far, so the bytes before mark are skipped.
        // With mark at 1 and three bytes in all, this press wrote the last two; mark then moves to
        // 3.
        o.bytes.assign(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        mark = all.size();
        return o;
    }

    // What lircd was asked to simulate, once every press handed to the
    // simulator is through: KEY_SYNC, queued behind them, marks the end.
    std::vector<std::string> simulated() {
        if (!lircd) return {};
        // Each remote configuration used with LIRC must define KEY_SYNC, which is why the "narrow"
        // remote has it beside KEY_1.
        const SimulatedKey* sync = keys.find_key("KEY_SYNC");
        EXPECT_NE(sync, nullptr);
        if (sync == nullptr || !keys.queue(*sync)) return {};
        std::vector<std::string> lines;
        EXPECT_TRUE(tt::wait_until([&] {
            // Fetched anew on each try until the marker is the last line; by then whatever was
            // queued before it has arrived.
            lines = lircd->lines();
            return !lines.empty() && lines.back().find(" KEY_SYNC ") != std::string::npos;
        }));
        // Removes the marker, leaving what the presses caused.
        if (!lines.empty()) lines.pop_back();
        return lines;
    }

    tt::ScopedTempDir dir;
    tt::SimBoard sim{dir.file("board")};
    SimBoard board{sim.dir().c_str()};
    Attenuator attenuator{board};
    const std::string lircd_path = dir.file("lircd");
    // A limit that the end of LocalButtonActsWhileSimulationsWait would
    // wait out, were it to wait for lircd.
    KeySimulator keys{lircd_path.c_str(), 120000};
    keys::Lircrc lircrc{nullptr, lirc_freeconfig};
    std::unique_ptr<ScriptedLircd> lircd;
    Panel panel{board, attenuator};
    CountingHandler counter{panel};
    // Number of relay bytes already credited to earlier presses.
    size_t mark = 0;
    EdgeWatch edges;  // last: gone before what the presses use
};

// From step 31 with sound on.
constexpr uint8_t kMuted31 = 0xa0;
// 0xe1 is the bitwise complement of 30 (0x1e), just as 0xdf in the next constant is that of 32
// (0x20).
constexpr uint8_t kStep30 = 0xe1;
const std::vector<uint8_t> kStep32 = {0x3f, 0xdf};  // with the pre-step

const char kSorry[] = " Sorry ! Play/Pause button used only, when LIRC runs !!!!\n";
// Expected on stdout when LIRC is on and no usable entry is found for the pressed button.
const char kNullString[] = "\n NULL string \n";

struct PortCase {
    const char* name;
    // A pressed button pulls its line low: 0xf7 has bit 3 clear for button 1, 0xfb bit 2 for
    // button 2, 0xfd bit 1 for button 3 and 0xfe bit 0 for button 4. 0xf6 clears bits 3 and 0, two
    // buttons at once, and must do nothing.
    uint8_t port;
    std::vector<uint8_t> bytes;
    std::string out;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

const PortCase kWithoutLirc[] = {
    {"button1_mutes", 0xf7, {kMuted31}, ""},
    {"button3_steps_down", 0xfd, {kStep30}, ""},
    {"button4_steps_up", 0xfe, kStep32, ""},
    {"button2_needs_lirc", 0xfb, {}, kSorry},
    {"no_button", 0xff, {}, ""},
    {"two_buttons", 0xf6, {}, ""},
    {"upper_line_and_button1", 0x77, {}, ""},
    {"upper_line_alone", 0xef, {}, ""},
    {"other_upper_line_and_button4", 0x7e, {}, ""},
    {"every_line_low", 0x00, {}, ""},
};

// Adds the parameter to PanelTest, so the table tests and the plain TEST_F tests share one
// fixture.
class WithoutLirc : public PanelTest, public testing::WithParamInterface<PortCase> {};

TEST_P(WithoutLirc, PortValue) {
    const PortCase& c = GetParam();
    // use_lirc is not called, so the panel stays in its state without LIRC. Each row gets a new
    // fixture and therefore the same starting step.
    const Outcome o = press(c.port);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Buttons, WithoutLirc, testing::ValuesIn(kWithoutLirc),
                         [](const auto& info) { return std::string(info.param.name); });

struct LircCase {
    const char* name;
    std::string lircrc;
    uint8_t port;
    std::vector<uint8_t> bytes;
    std::string out;
    std::string err;
    // Full command lines as lircd receives them, newline included, without the KEY_SYNC marker.
    std::vector<std::string> simulated;
    // Rows that stop before this field get the demo remote; the last row supplies its own pair of
    // remotes.
    std::string conf = keys::demo_remote();
};

void PrintTo(const LircCase& c, std::ostream* os) {
    *os << c.name;
}

// The first entry whose first button matches, case included, decides. For buttons 1 and 3 a config
// containing "hardware_control" acts on the attenuator, while button 2 treats even that text as a
// key name and reports that there is no such key.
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
    {"button3_bound_to_a_key",
     kLircrc + lircrc_entry("BUTTON3", "KEY_VOLUMEDOWN"),
     0xfd,
     {},
     "",
     "",
     {"SIMULATE 0000000000010003 00 KEY_VOLUMEDOWN demo\n"}},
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
    // read_config puts the shorter total code length first.
    {"key_of_the_second_remote_is_no_key",
     lircrc_entry("BUTTON2", "KEY_ONLY_LONG"),
     0xfb,
     {},
     "",
     "tessvold: BUTTON2 has no key to simulate: \"KEY_ONLY_LONG\" is no key of remote narrow\n",
     {},
     keys::remote("long", 16, 16, "0x7", {{"KEY_ONLY_LONG", "0x9"}}) +
         keys::remote("narrow", 8, 8, "0xA5", {{"KEY_1", "0x12"}, {"KEY_SYNC", "0x13"}})},
};

class WithLirc : public PanelTest, public testing::WithParamInterface<LircCase> {};

TEST_P(WithLirc, Press) {
    const LircCase& c = GetParam();
    use_lirc(c.lircrc, c.conf);
    const Outcome o = press(c.port);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // An expected empty list is a real check too: KEY_SYNC has passed through the queue, so a
    // stray key would have shown up before it.
    EXPECT_EQ(simulated(), c.simulated);
}

INSTANTIATE_TEST_SUITE_P(Buttons, WithLirc, testing::ValuesIn(kWithLirc),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelTest, FailedReadIsReportedTwice) {
    for (const bool lirc : {false, true}) {
        SCOPED_TRACE(lirc ? "LIRC on" : "LIRC off");
        if (lirc) {
            edges.stop();  // binding comes before the watch
            use_lirc(kLircrc);
        }
        sim.set_fault("fail-read", true);
        // 0xf7 would mute if the read worked, so the empty byte list shows that a failed read
        // leaves the relays alone.
        const Outcome o = press(0xf7);
        EXPECT_EQ(o.err, "Error: Reading from I2C\nError: Reading from I2C\n");
        EXPECT_EQ(o.bytes, std::vector<uint8_t>{});
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(simulated(), std::vector<std::string>{});
    }
}

// lircd holds its answer to button 2: button 1 behind it still mutes at
// once, kWaiting more presses of button 2 wait, the next is dropped with
// one report for the whole run, and the stop does not wait for lircd.
TEST_F(PanelTest, LocalButtonActsWhileSimulationsWait) {
    use_lirc(kLircrc);
    lircd->hold();
    watch();
    testing::internal::CaptureStderr();
    // Both port values are written together, button 2 then button 1, so the mute has to get past a
    // simulation that is still unanswered.
    tt::write_file(sim.dir() + "/buttons", "fb\nf7\n");
    ASSERT_TRUE(counter.wait_for(2));
    EXPECT_TRUE(attenuator.muted());
    // Waits until the first key has reached lircd and left the queue. Otherwise it might still
    // hold a waiting place and the number of drops below would vary.
    ASSERT_TRUE(lircd->wait_for_lines(1));

    std::string more;
    // With kWaiting at 4 this makes 7 presses: 4 wait and 3 are dropped, yet a single report is
    // expected.
    for (int i = 0; i < KeySimulator::kWaiting + 3; ++i) more += "fb\n";
    tt::write_file(sim.dir() + "/buttons", more);
    ASSERT_TRUE(counter.wait_for(2 + KeySimulator::kWaiting + 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tessvold: BUTTON2 dropped: 4 presses already wait for lircd\n");

    const auto begun = std::chrono::steady_clock::now();
    // Edges stop first, so no press can reach the simulator while it is shutting down.
    edges.stop();
    keys.stop();
    // The bound lies well below the limit given to keys, so a stop that waited for lircd's answer
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
    lircd->release();
    // The first press alone reached lircd; the four that were waiting were discarded by the stop.
    EXPECT_EQ(lircd->lines().size(), 1u);
}

}  // namespace
