// The attenuator operations as the relays see them: the bytes that reach
// the simulated relay expander, the results, and the state left behind.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "attenuator.h"
#include "event_loop.h"
#include "sim_board_fixture.h"

namespace {

enum class Op { inc, dec, set, toggle, set_mute };

struct Call {
    Op op;
    int arg;     // set and set_mute only
    int result;  // toggle has none; ignored there
};

int run(const Call& c, int fd) {
    switch (c.op) {
        case Op::inc:
            return ra_vol_inc(fd);
        case Op::dec:
            return ra_vol_dec(fd);
        case Op::set:
            return ra_vol_set(fd, c.arg);
        case Op::toggle:
            ra_mute(fd);
            return c.result;
        case Op::set_mute:
            return ra_set_mute(fd, c.arg);
    }
    return -2;
}

Call inc(int result = 0) {
    return {Op::inc, 0, result};
}
Call dec(int result = 0) {
    return {Op::dec, 0, result};
}
Call set(int step, int result = 0) {
    return {Op::set, step, result};
}
Call toggle() {
    return {Op::toggle, 0, 0};
}
Call set_mute(int flag, int result = 0) {
    return {Op::set_mute, flag, result};
}

struct Case {
    const char* name;
    std::vector<Call> before;    // brings the attenuator into the starting state
    std::vector<Call> calls;     // under test
    std::vector<uint8_t> bytes;  // what the calls put on the bus
    int vol;
    int mute;
};

const Case kCases[] = {
    {"up_at_63_changes_nothing_and_stays_muted", {set(63), set_mute(1)}, {inc(1)}, {}, 63, 1},
    {"down_at_0_changes_nothing_and_stays_muted", {set(0), set_mute(1)}, {dec(1)}, {}, 0, 1},
    {"up_at_62_while_muted_unmutes", {set(62), set_mute(1)}, {inc()}, {0xc0}, 63, 0},
    {"down_while_muted_unmutes", {set(20), set_mute(1)}, {dec()}, {0xec}, 19, 0},
    {"up_from_0", {set(0)}, {inc()}, {0xfe}, 1, 0},
    {"down_to_0", {set(1)}, {dec()}, {0xff}, 0, 0},
    {"up_into_31_pre_steps", {set(30)}, {inc()}, {0x3f, 0xe0}, 31, 0},
    {"down_into_31_pre_steps", {set(32)}, {dec()}, {0x3f, 0xe0}, 31, 0},
    {"up_into_48_pre_steps", {set(47)}, {inc()}, {0x3f, 0xcf}, 48, 0},
    {"toggle_twice_at_31", {}, {toggle(), toggle()}, {0xa0, 0x3f, 0xe0}, 31, 0},
    {"toggle_at_63", {set(63)}, {toggle()}, {0x80}, 63, 1},
    {"set_31_again_pre_steps", {set(31)}, {set(31)}, {0x3f, 0xe0}, 31, 0},
    {"set_32_pre_steps", {}, {set(32)}, {0x3f, 0xdf}, 32, 0},
    {"set_47_pre_steps", {}, {set(47)}, {0x3f, 0xd0}, 47, 0},
    {"set_48_pre_steps", {}, {set(48)}, {0x3f, 0xcf}, 48, 0},
    {"set_neighbours_of_pre_step_words",
     {},
     {set(30), set(33), set(46), set(49), set(15), set(16)},
     {0xe1, 0xde, 0xd1, 0xce, 0xf0, 0xef},
     16,
     0},
    {"set_unchanged_step_still_writes", {set(5)}, {set(5)}, {0xfa}, 5, 0},
    {"set_10_while_muted_unmutes", {set_mute(1)}, {set(10)}, {0xf5}, 10, 0},
    {"mute_at_0", {set(0)}, {set_mute(1)}, {0xbf}, 0, 1},
    {"unmute_at_63", {set(63), set_mute(1)}, {set_mute(0)}, {0xc0}, 63, 0},
    {"unmute_at_47_pre_steps", {set(47), set_mute(1)}, {set_mute(0)}, {0x3f, 0xd0}, 47, 0},
    {"muted_words_never_pre_step",
     {},
     {set(31), set_mute(1), set(32), set_mute(1), set(47), set_mute(1), set(48), set_mute(1)},
     {0x3f, 0xe0, 0xa0, 0x3f, 0xdf, 0x9f, 0x3f, 0xd0, 0x90, 0x3f, 0xcf, 0x8f},
     48,
     1},
    {"set_mute_unchanged_still_writes", {set(20), set_mute(1)}, {set_mute(1)}, {0xab}, 20, 1},
    {"out_of_range_rejected",
     {set(20), set_mute(1)},
     {set(64, -1), set(-1, -1), set(INT_MAX, -1), set(INT_MIN, -1), set_mute(2, -1),
      set_mute(-1, -1), set_mute(INT_MIN, -1)},
     {},
     20,
     1},
};

class AttenuatorTest : public SimBoardTest, public testing::WithParamInterface<Case> {};

TEST_P(AttenuatorTest, BytesResultsAndState) {
    const Case& c = GetParam();
    for (const Call& call : c.before) ASSERT_EQ(run(call, relay), call.result);
    const size_t mark = bytes().size();
    for (size_t i = 0; i < c.calls.size(); ++i) {
        EXPECT_EQ(run(c.calls[i], relay), c.calls[i].result) << "call " << i;
    }
    EXPECT_EQ(bytes_since(mark), c.bytes);
    EXPECT_EQ(ra_vol_get(), c.vol);
    EXPECT_EQ(ra_get_mute(), c.mute);
}

INSTANTIATE_TEST_SUITE_P(Operations, AttenuatorTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using AttenuatorBoardTest = SimBoardTest;

// The byte layout taken from its bits: step inverted in bits 0-5, bit 6
// sound on, bit 7 always set; the pre-step only before four un-muted words.
TEST_F(AttenuatorBoardTest, EveryStepMutedAndUnmuted) {
    for (int step = 0; step <= 63; ++step) {
        const uint8_t step_bits = static_cast<uint8_t>(~step & 0x3f);
        const bool pre_step = step == 31 || step == 32 || step == 47 || step == 48;
        size_t mark = bytes().size();
        ASSERT_EQ(ra_vol_set(relay, step), 0);
        std::vector<uint8_t> expected;
        if (pre_step) expected.push_back(0x3f);
        expected.push_back(static_cast<uint8_t>(0xc0 | step_bits));
        EXPECT_EQ(bytes_since(mark), expected) << "step " << step;

        mark = bytes().size();
        ASSERT_EQ(ra_set_mute(relay, 1), 0);
        EXPECT_EQ(bytes_since(mark), std::vector<uint8_t>{static_cast<uint8_t>(0x80 | step_bits)})
            << "muted step " << step;
    }
}

TEST_F(AttenuatorBoardTest, PreStepPausesAtLeast500us) {
    struct {
        const char* name;
        std::vector<Call> before;
        Call call;
    } const cases[] = {
        {"set 31", {}, set(31)},
        {"set 32", {}, set(32)},
        {"set 47", {}, set(47)},
        {"set 48", {}, set(48)},
        {"up to 31", {set(30)}, inc()},
        {"unmute at 47", {set(47), set_mute(1)}, set_mute(0)},
        {"toggle back at 31", {set(31), set_mute(1)}, toggle()},
    };
    for (const auto& c : cases) {
        for (const Call& call : c.before) ASSERT_EQ(run(call, relay), call.result) << c.name;
        const size_t mark = board.relay_writes().size();
        ASSERT_EQ(run(c.call, relay), c.call.result) << c.name;
        const std::vector<tt::RelayWrite> writes = board.relay_writes();
        ASSERT_EQ(writes.size(), mark + 2) << c.name;
        EXPECT_EQ(writes[mark].byte, 0x3f) << c.name;
        EXPECT_GE(writes[mark + 1].ns - writes[mark].ns, 500'000u) << c.name;
    }
}

// Two threads, as the event loop and the button thread: the relays end up
// showing the last state set, and no write comes between a pre-step and
// its word.
TEST_F(AttenuatorBoardTest, ConcurrentOperationsKeepRelaysInStep) {
    auto worker = [this](int seed) {
        for (int i = 0; i < 300; ++i) {
            switch ((i + seed) % 5) {
                case 0:
                    ra_vol_inc(relay);
                    break;
                case 1:
                    ra_vol_dec(relay);
                    break;
                case 2:
                    ra_mute(relay);
                    break;
                case 3:
                    ra_vol_set(relay, 31 + (i % 2));
                    break;
                case 4:
                    ra_set_mute(relay, i % 2);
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
    const int vol = ra_vol_get();
    const uint8_t shown = static_cast<uint8_t>(ra_get_mute() ? 0xbf - vol : 0xff - vol);
    EXPECT_EQ(written.back(), shown);
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] != 0x3f) continue;
        ASSERT_LT(i + 1, written.size());
        const uint8_t next = written[i + 1];
        EXPECT_TRUE(next == 0xe0 || next == 0xdf || next == 0xd0 || next == 0xcf)
            << "write " << i + 1 << " after a pre-step: " << int{next};
    }
}

// A failed write is reported once (the pre-step's failure is not), and the
// state keeps its new values with the result of a successful write.
TEST_F(AttenuatorBoardTest, FailedWriteIsReportedAndStateKept) {
    board.set_fault("fail-write", true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ra_vol_set(relay, 31), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Writing on I2C\n");
    EXPECT_EQ(ra_vol_get(), 31);

    testing::internal::CaptureStderr();
    EXPECT_EQ(ra_set_mute(relay, 1), 0);
    EXPECT_EQ(ra_vol_inc(relay), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Writing on I2C\nError: Writing on I2C\n");
    EXPECT_EQ(ra_vol_get(), 32);
    EXPECT_EQ(ra_get_mute(), 0);
    EXPECT_TRUE(bytes().empty());

    // The next successful write shows the state as it is now.
    board.set_fault("fail-write", false);
    ra_mute(relay);
    EXPECT_EQ(bytes(), std::vector<uint8_t>{0x9f});
}

// A handle that did not open (-1) fails each access with its own report.
TEST_F(AttenuatorBoardTest, HandleNotOpenReportsEachWrite) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ra_vol_set(-1, 5), 0);
    ra_mute(-1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Writing on I2C\nError: Writing on I2C\n");
    EXPECT_EQ(ra_vol_get(), 5);
    EXPECT_EQ(ra_get_mute(), 1);
    EXPECT_TRUE(bytes().empty());
}

// initTessvold: the stored step on the relays un-muted, then the socket.
class InitTessvoldTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("TESSVOLD_BOARD", board.board_env().c_str(), 1), 0);
        ASSERT_EQ(setenv("TESSVOLD_SOCKET", dir.file("tess").c_str(), 1), 0);
        ASSERT_EQ(setenv("TESSVOLD_STATE_FILE", dir.file("davuv.conf").c_str(), 1), 0);
        attenuator_reset_for_test();
        rlyFd = swFd = rafd = static_cast<unsigned>(-1);
    }
    void TearDown() override {
        // The expander handles stay open, as in the daemon.
        if (rafd != static_cast<unsigned>(-1)) close(static_cast<int>(rafd));
        rlyFd = swFd = rafd = static_cast<unsigned>(-1);
        unsetenv("TESSVOLD_SOCKET");
        unsetenv("TESSVOLD_STATE_FILE");
    }

    tt::ScopedTempDir dir;
    tt::SimBoard board{dir.file("board")};
};

TEST_F(InitTessvoldTest, StoredStepGoesToRelaysUnmuted) {
    tt::write_file(dir.file("davuv.conf"), "1f");
    testing::internal::CaptureStderr();
    ra_set_mute(-1, 1);  // muted before: set-up brings the sound back
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    const int result = initTessvold();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0) << err;
    EXPECT_EQ(board.relay_bytes(), (std::vector<uint8_t>{0x3f, 0xe0}));
    EXPECT_EQ(ra_vol_get(), 31);
    EXPECT_EQ(ra_get_mute(), 0);
    EXPECT_NE(rafd, static_cast<unsigned>(-1));
    EXPECT_NE(rlyFd, static_cast<unsigned>(-1));
    EXPECT_NE(swFd, static_cast<unsigned>(-1));
    EXPECT_TRUE(tt::file_exists(dir.file("tess")));
}

TEST_F(InitTessvoldTest, MissingStateFileGivesDefaultStep) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(initTessvold(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot retrive Volume\n");
    EXPECT_EQ(board.relay_bytes(), (std::vector<uint8_t>{0x3f, 0xe0}));
}

TEST_F(InitTessvoldTest, FailedSetupTouchesNothing) {
    tt::write_file(dir.file("davuv.conf"), "5");
    board.set_fault("fail-setup", true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(initTessvold(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unable to setup wiringPi\n");
    EXPECT_EQ(ra_vol_get(), 31);
    EXPECT_EQ(ra_get_mute(), 0);
    EXPECT_EQ(rlyFd, static_cast<unsigned>(-1));
    EXPECT_EQ(swFd, static_cast<unsigned>(-1));
    EXPECT_EQ(rafd, static_cast<unsigned>(-1));
    EXPECT_FALSE(tt::file_exists(dir.file("board/relay.log")));
    EXPECT_FALSE(tt::file_exists(dir.file("tess")));
}

}  // namespace
