// The attenuator as the relays see it: the bytes that reach the simulated
// relay expander, the results, the state left behind, and what listeners
// are told.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/attenuator.h"
#include "core/relay_byte.h"
#include "relay_cases.h"
#include "sim_board_fixture.h"

namespace {

// Each test drives an Attenuator over a simulated board and compares what the board logged, the
// return values, the resulting state or the listener calls with what is expected. The byte tests
// share one pattern: reach a starting state, note the length of the write log as a mark, make the
// calls under test, then look only at what follows the mark. Call and run() turn operations into
// data, so that several tables can use the same vocabulary. Later tests cover the pause after a
// pre-step, two threads working at once, and writes that fail.
void apply(Attenuator& a, const tt::Setting& s) {
    const bool ok = s.what == tt::Setting::What::step ? a.set_step(s.value) : a.set_mute(s.value);
    ASSERT_TRUE(ok) << s.request();
}

class SharedRelayCase : public SimBoardTest, public testing::WithParamInterface<tt::RelayCase> {};

TEST_P(SharedRelayCase, BytesOfTheSetting) {
    const tt::RelayCase& c = GetParam();
    for (const tt::Setting& s : c.before) apply(attenuator, s);
    // Taken after the preparing settings, so that their bytes are left out of the comparison
    // below.
    const size_t mark = bytes().size();
    apply(attenuator, c.setting);
    EXPECT_EQ(tt::hex(bytes_since(mark)), tt::hex(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(Settings, SharedRelayCase, testing::ValuesIn(tt::relay_cases()),
                         [](const auto& info) {
                             // The index keeps names unique even when two cases consist of the
                             // same settings.
                             std::string name = "case_" + std::to_string(info.index);
                             for (const tt::Setting& s : info.param.before) {
                                 name += "_" + s.request();
                             }
                             name += "_then_" + info.param.setting.request();
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter name, so a text such as "X=-1" becomes "X__1".
                             for (char& ch : name) {
                                 if (ch == '=' || ch == '-') ch = '_';
                             }
                             return name;
                         });

// What the protocol cannot do alone: steps up and down, toggles, results.
enum class Op { up, down, set, set_keeping_mute, toggle, set_mute, start, start_muted };

// One operation as data, together with the result it should give. arg is also the step for
// set_keeping_mute and for both starts; the remaining operations ignore it.
struct Call {
    Op op;
    int arg;      // set and set_mute only
    bool result;  // toggle has none; ignored there
};

// Carries out one Call and returns what the attenuator answered. Operations with no result to
// check hand back c.result, so a caller can compare run() with call.result for every kind of Call.
bool run(const Call& c, Attenuator& a) {
    switch (c.op) {
        case Op::up:
            return a.step_up();
        case Op::down:
            return a.step_down();
        case Op::set:
            return a.set_step(c.arg);
        case Op::set_keeping_mute:
            return a.set_step_keeping_mute(c.arg);
        case Op::start:
        case Op::start_muted:
            // Both starts share this line: the comparison supplies the mute flag of the start
            // state, and arg its step.
            a.start({c.arg, c.op == Op::start_muted});
            return c.result;
        case Op::toggle:
            a.toggle_mute();
            return c.result;
        case Op::set_mute:
            return a.set_mute(c.arg);
    }
    // Reached only by an Op value that no case handles; the opposite of the expected result makes
    // the caller's comparison fail.
    return !c.result;
}

Call up(bool result = true) {
    return {Op::up, 0, result};
}
Call down(bool result = true) {
    return {Op::down, 0, result};
}
Call set(int step, bool result = true) {
    return {Op::set, step, result};
}
Call keep(int step, bool result = true) {
    return {Op::set_keeping_mute, step, result};
}
// The result is a filler, since run() hands it back unchanged.
Call start(int step) {
    return {Op::start, step, true};
}
Call start_muted(int step) {
    return {Op::start_muted, step, true};
}
Call toggle() {
    return {Op::toggle, 0, true};
}
Call set_mute(int flag, bool result = true) {
    return {Op::set_mute, flag, result};
}

// One row of the table: before runs first, calls are checked one by one, and bytes, step and muted
// describe the outcome after the last of them. An empty before means the attenuator's own initial
// state, step 31 with sound on when the limit allows it.
struct Case {
    const char* name;
    std::vector<Call> before;    // brings the attenuator into the starting state
    std::vector<Call> calls;     // under test
    std::vector<uint8_t> bytes;  // what the calls put on the bus
    int step;
    bool muted;
    int max_step = 63;  // the attenuator's limit
};

// Expected bytes follow from step and mute. In limit_holds_the_start, 63 is cut to 40 (0x28); its
// six bits inverted are 0x17, and bit 7 without the sound bit gives 0x97. In toggle_twice_at_31
// the mute is the single byte 0xa0, while the way back needs the pre-step 0x3f before 0xe0.
// limit_takes_set_at_it expects 0xd7 twice: an accepted set writes even when the state stays the
// same, whereas a refused call writes nothing.
const Case kCases[] = {
    {"up_at_63_changes_nothing_and_stays_muted", {set(63), set_mute(1)}, {up(false)}, {}, 63, true},
    {"down_at_0_changes_nothing_and_stays_muted",
     {set(0), set_mute(1)},
     {down(false)},
     {},
     0,
     true},
    {"up_at_62_while_muted_unmutes", {set(62), set_mute(1)}, {up()}, {0xc0}, 63, false},
    {"down_while_muted_unmutes", {set(20), set_mute(1)}, {down()}, {0xec}, 19, false},
    {"up_from_0", {set(0)}, {up()}, {0xfe}, 1, false},
    {"down_to_0", {set(1)}, {down()}, {0xff}, 0, false},
    {"up_into_31_pre_steps", {set(30)}, {up()}, {0x3f, 0xe0}, 31, false},
    {"down_into_31_pre_steps", {set(32)}, {down()}, {0x3f, 0xe0}, 31, false},
    {"up_into_48_pre_steps", {set(47)}, {up()}, {0x3f, 0xcf}, 48, false},
    {"toggle_twice_at_31", {}, {toggle(), toggle()}, {0xa0, 0x3f, 0xe0}, 31, false},
    {"toggle_at_63", {set(63)}, {toggle()}, {0x80}, 63, true},
    {"muted_words_never_pre_step",
     {},
     {set(31), set_mute(1), set(32), set_mute(1), set(47), set_mute(1), set(48), set_mute(1)},
     {0x3f, 0xe0, 0xa0, 0x3f, 0xdf, 0x9f, 0x3f, 0xd0, 0x90, 0x3f, 0xcf, 0x8f},
     48,
     true},
    {"out_of_range_rejected",
     {set(20), set_mute(1)},
     {set(64, false), set(-1, false), set(INT_MAX, false), set(INT_MIN, false), set_mute(2, false),
      set_mute(-1, false), set_mute(INT_MIN, false)},
     {},
     20,
     true},

    // The step alone: mute stays, and a muted attenuator only gets muted
    // bytes (no pre-step either, which is a sound-on byte's).
    {"step_keeps_mute",
     {set(20), set_mute(1)},
     {keep(31), keep(47), keep(0)},
     {0xa0, 0x90, 0xbf},
     0,
     true},
    {"step_with_sound_on_pre_steps_as_set",
     {set(20)},
     {keep(31), keep(48)},
     {0x3f, 0xe0, 0x3f, 0xcf},
     48,
     false},
    {"step_out_of_range_rejected",
     {set(20), set_mute(1)},
     {keep(64, false), keep(-1, false), keep(INT_MIN, false)},
     {},
     20,
     true},

    // The start state: one byte, muted straight away when asked.
    {"start_muted_writes_the_muted_byte_alone", {}, {start_muted(47)}, {0x90}, 47, true},
    {"start_with_sound_pre_steps", {}, {start(31)}, {0x3f, 0xe0}, 31, false},

    // A limit below 63: every operation stops there, the start included.
    {"limit_stops_up", {set(39)}, {up(), up(false)}, {0xd7}, 40, false, 40},
    {"limit_refuses_set_above",
     {set(40), set_mute(1)},
     {set(41, false), keep(41, false), set(63, false)},
     {},
     40,
     true,
     40},
    {"limit_takes_set_at_it", {set(0)}, {keep(40), set(40)}, {0xd7, 0xd7}, 40, false, 40},
    {"limit_holds_the_start", {}, {start_muted(63)}, {0x97}, 40, true, 40},
    {"limit_0_only_steps_down_to_it",
     {},
     {up(false), down(false), set(1, false), set(0)},
     {0xff},
     0,
     false,
     0},
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in place of a dump
// of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class AttenuatorTest : public SimBoardTest, public testing::WithParamInterface<Case> {};

TEST_P(AttenuatorTest, BytesResultsAndState) {
    const Case& c = GetParam();
    // The limit is a constructor argument, so each row builds its own attenuator on the fixture's
    // board instead of using the fixture's.
    Attenuator limited(board, c.max_step);
    // Results are checked here too: a row whose preparation goes wrong stops before its real calls
    // are judged.
    for (const Call& call : c.before) ASSERT_EQ(run(call, limited), call.result);
    const size_t mark = bytes().size();
    for (size_t i = 0; i < c.calls.size(); ++i) {
        EXPECT_EQ(run(c.calls[i], limited), c.calls[i].result) << "call " << i;
    }
    EXPECT_EQ(bytes_since(mark), c.bytes);
    EXPECT_EQ(limited.state(), (AttenuatorState{c.step, c.muted}));
}

INSTANTIATE_TEST_SUITE_P(Operations, AttenuatorTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The byte layout taken from its bits: step inverted in bits 0-5, bit 6
// sound on, bit 7 always set; the pre-step only before four un-muted words.
TEST(RelayByte, EveryStepMutedAndUnmuted) {
    for (int step = 0; step <= 63; ++step) {
        // The mask drops the high bits that ~ sets in the promoted int. Step 5 gives 0x3a, hence
        // 0xfa with sound on and 0xba muted.
        const auto step_bits = static_cast<uint8_t>(~step & 0x3f);
        EXPECT_EQ(relay_byte(step, false), 0xc0 | step_bits) << step;
        EXPECT_EQ(relay_byte(step, true), 0x80 | step_bits) << step;
        EXPECT_EQ(needs_pre_step(step, false), step == 31 || step == 32 || step == 47 || step == 48)
            << step;
        EXPECT_FALSE(needs_pre_step(step, true)) << step;
    }
}

using AttenuatorBoardTest = SimBoardTest;

// Before anything is written the state is already within the limit: a
// board that failed to set up never shows the default 31 above it.
TEST_F(AttenuatorBoardTest, StartStateWithinTheLimit) {
    // The limit only caps the initial step: 31 is lowered to 20 here, while a limit of 40 leaves
    // it at 31.
    EXPECT_EQ(Attenuator(board, 20).state(), (AttenuatorState{20, false}));
    EXPECT_EQ(Attenuator(board, 40).state(), (AttenuatorState{31, false}));
    EXPECT_EQ(Attenuator(board, 40).max_step(), 40);
}

TEST_F(AttenuatorBoardTest, EveryStepReachesTheRelays) {
    for (int step = 0; step <= 63; ++step) {
        size_t mark = bytes().size();
        ASSERT_TRUE(attenuator.set_step(step));
        std::vector<uint8_t> expected;
        // relay_byte() and needs_pre_step() have a test of their own above, so here they can
        // supply the expected bytes; what is checked is that the attenuator sends them, in this
        // order.
        if (needs_pre_step(step, false)) expected.push_back(kPreStepByte);
        expected.push_back(relay_byte(step, false));
        EXPECT_EQ(bytes_since(mark), expected) << "step " << step;

        // A new mark separates the muted byte from the sound-on bytes just checked. The mute also
        // means that every round after the first begins muted, and set_step() has to turn the
        // sound on again.
        mark = bytes().size();
        ASSERT_TRUE(attenuator.set_mute(1));
        EXPECT_EQ(bytes_since(mark), std::vector<uint8_t>{relay_byte(step, true)})
            << "muted step " << step;
    }
}

TEST_F(AttenuatorBoardTest, PreStepPausesAtLeast500us) {
    // The rows share one attenuator, so each starts from the state the previous one left. The
    // first sets 31 while the step is already 31 and still expects both writes.
    struct {
        const char* name;
        std::vector<Call> before;
        Call call;
    } const cases[] = {
        {"set 31", {}, set(31)},
        {"set 32", {}, set(32)},
        {"set 47", {}, set(47)},
        {"set 48", {}, set(48)},
        {"up to 31", {set(30)}, up()},
        {"unmute at 47", {set(47), set_mute(1)}, set_mute(0)},
        {"toggle back at 31", {set(31), set_mute(1)}, toggle()},
    };
    for (const auto& c : cases) {
        for (const Call& call : c.before) ASSERT_EQ(run(call, attenuator), call.result) << c.name;
        const size_t mark = sim.relay_writes().size();
        ASSERT_EQ(run(c.call, attenuator), c.call.result) << c.name;
        const std::vector<tt::RelayWrite> writes = sim.relay_writes();
        // Exactly two writes, the pre-step and its word; this also makes the two indexes below
        // valid.
        ASSERT_EQ(writes.size(), mark + 2) << c.name;
        EXPECT_EQ(writes[mark].byte, 0x3f) << c.name;
        // 500 us is 500,000 ns. Only the lower bound is tested, because a busy machine may stretch
        // the pause.
        EXPECT_GE(writes[mark + 1].ns - writes[mark].ns, 500'000u) << c.name;
    }
}

// Records every change it is told of.
class Recorder final : public AttenuatorListener {
  public:
    struct Change {
        AttenuatorState before;
        AttenuatorState after;
        bool operator==(const Change&) const = default;
    };
    void attenuator_changed(AttenuatorState before, AttenuatorState after) override {
        // The two-thread test has changes coming from both workers, so the list is guarded.
        std::lock_guard lock(mutex);
        changes.push_back({before, after});
    }
    // Hands over the changes and leaves the list empty, so each call returns only what came since
    // the previous one.
    std::vector<Change> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(changes, {});
    }

  private:
    std::mutex mutex;
    std::vector<Change> changes;
};

// Prints a change in short form: from step 31 muted to step 32 with sound on is "31m->32".
void PrintTo(const Recorder::Change& c, std::ostream* os) {
    *os << c.before.step << (c.before.muted ? "m" : "") << "->" << c.after.step
        << (c.after.muted ? "m" : "");
}

// A listener hears of each change of step or mute once, and of nothing
// that changed neither: a watcher gets one line per change.
TEST_F(AttenuatorBoardTest, ListenersAreToldOfEveryChangeAndNothingElse) {
    Recorder first, second;
    attenuator.add_listener(first);
    attenuator.add_listener(second);
    using C = Recorder::Change;
    // The rows form one sequence and their order matters: each before state is the after state of
    // the last change. Setting 40 while muted at 40 counts as a change because the sound comes
    // back on.
    const struct {
        const char* name;
        Call call;
        std::vector<C> changes;
    } cases[] = {
        {"set the step already set", set(31), {}},
        {"set another step", set(40), {C{{31, false}, {40, false}}}},
        {"mute", set_mute(1), {C{{40, false}, {40, true}}}},
        {"mute again", set_mute(1), {}},
        {"set the step while muted", set(40), {C{{40, true}, {40, false}}}},
        {"toggle", toggle(), {C{{40, false}, {40, true}}}},
        {"up un-mutes", up(), {C{{40, true}, {41, false}}}},
        {"rejected step", set(64, false), {}},
        {"rejected mute", set_mute(2, false), {}},
        {"to the top", set(63), {C{{41, false}, {63, false}}}},
        {"up at the top", up(false), {}},
        {"down", down(), {C{{63, false}, {62, false}}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.call, attenuator), c.call.result) << c.name;
        EXPECT_EQ(first.taken(), c.changes) << c.name;
        EXPECT_EQ(second.taken(), c.changes) << c.name;
    }
}

// Two threads, as the event loop and the button thread: the relays end up
// showing the last state set, no write comes between a pre-step and its
// word, and the listener's calls follow each other change by change.
TEST_F(AttenuatorBoardTest, ConcurrentOperationsKeepRelaysAndListenersInStep) {
    Recorder recorder;
    attenuator.add_listener(recorder);
    // The seeds shift the two threads against each other in the cycle of five operations: at i = 0
    // one steps up while the other sets a step.
    auto worker = [this](int seed) {
        for (int i = 0; i < 300; ++i) {
            switch ((i + seed) % 5) {
                case 0:
                    attenuator.step_up();
                    break;
                case 1:
                    attenuator.step_down();
                    break;
                case 2:
                    attenuator.toggle_mute();
                    break;
                case 3:
                    // Alternates between 31 and 32, which both need a pre-step, so there are many
                    // pairs that a write from the other thread could split.
                    attenuator.set_step(31 + (i % 2));
                    break;
                case 4:
                    attenuator.set_mute(i % 2);
                    break;
            }
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 3);
    a.join();
    b.join();

    const std::vector<uint8_t> written = bytes();
    ASSERT_FALSE(written.empty());
    const AttenuatorState now = attenuator.state();
    // Holds only if the state and its write change together; otherwise the thread that wrote last
    // could leave an older state on the relays.
    EXPECT_EQ(written.back(), relay_byte(now.step, now.muted));
    for (size_t i = 0; i < written.size(); ++i) {
        // The pre-step byte has bit 7 clear and every relay word has it set, so the two cannot be
        // confused in the log.
        if (written[i] != kPreStepByte) continue;
        ASSERT_LT(i + 1, written.size());
        const uint8_t next = written[i + 1];
        // The sound-on words of steps 31, 32, 47 and 48, in that order.
        EXPECT_TRUE(next == 0xe0 || next == 0xdf || next == 0xd0 || next == 0xcf)
            << "write " << i + 1 << " after a pre-step: " << int{next};
    }

    const std::vector<Recorder::Change> changes = recorder.taken();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().before, (AttenuatorState{31, false}));
    for (size_t i = 1; i < changes.size(); ++i) {
        // Calls delivered out of order, or a change left out, would break this chain even if the
        // final state were right.
        ASSERT_EQ(changes[i].before, changes[i - 1].after) << "change " << i;
    }
    EXPECT_EQ(changes.back().after, now);
}

// A failed write is reported once (the pre-step's failure is not), and the
// state keeps its new values with the result of a successful write.
TEST_F(AttenuatorBoardTest, FailedWriteIsReportedAndStateKept) {
    sim.set_fault("fail-write", true);
    testing::internal::CaptureStderr();
    // Step 31 takes two writes and both fail, yet one report is expected.
    EXPECT_TRUE(attenuator.set_step(31));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Writing on I2C\n");
    EXPECT_EQ(attenuator.step(), 31);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(attenuator.set_mute(1));
    // Goes from 31 muted to 32 with sound on, which again needs a pre-step; the two calls still
    // add up to two reports, not three.
    EXPECT_TRUE(attenuator.step_up());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Writing on I2C\nError: Writing on I2C\n");
    EXPECT_EQ(attenuator.state(), (AttenuatorState{32, false}));
    EXPECT_TRUE(bytes().empty());

    // The next successful write shows the state as it is now.
    sim.set_fault("fail-write", false);
    attenuator.toggle_mute();
    // Step 32 muted is 0x1f inverted bits plus bit 7, a single byte because muted words have no
    // pre-step.
    EXPECT_EQ(bytes(), std::vector<uint8_t>{0x9f});
}

// A board whose set-up failed fails each write with its own report.
TEST(AttenuatorWithoutBoard, EachWriteIsReported) {
    tt::ScopedTempDir dir;
    tt::SimBoard sim(dir.file("board"));
    // Set before set_up() runs, as that is the call it has to make fail.
    sim.set_fault("fail-setup", true);
    SimBoard board(sim.dir().c_str());
    ASSERT_FALSE(board.set_up());
    Attenuator attenuator(board);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(attenuator.set_step(5));
    attenuator.toggle_mute();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Writing on I2C\nError: Writing on I2C\n");
    // The state follows both calls although neither byte reached a relay.
    EXPECT_EQ(attenuator.state(), (AttenuatorState{5, true}));
    EXPECT_FALSE(tt::file_exists(sim.dir() + "/relay.log"));
}

}  // namespace
