// The simulated board: set-up and its faults, the relay log, the button
// port and the interrupt thread fed from DIR/buttons.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Drives the wiringPi calls against a board kept in a directory: a test names it in
// TESSVOLD_BOARD, runs wiringPiSetup, opens handles, then compares return values with what
// relay.log, isr and buttons hold. Faults are switched by name between calls. The interrupt tests
// share process-wide atomics and a locked vector with the handler, a plain function on another
// thread; their fixture stores the button handle before a test registers that handler. The clock
// read here brackets the stamps in the relay log.
uint64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

class BoardSimTest : public testing::Test {
  protected:
    void use(const std::string& board_env) {
        ASSERT_EQ(setenv("TESSVOLD_BOARD", board_env.c_str(), 1), 0);
    }
    void SetUp() override { use(board.board_env()); }
    // Handles stay open, as in the daemon: the board tells its two handles
    // apart by descriptor number, so a closed one must not be reissued.
    int open_handle(int address) { return wiringPiI2CSetup(address); }

    tt::ScopedTempDir dir;
    // Must stay below dir: members are built in declaration order and this initializer calls
    // dir.file.
    tt::SimBoard board{dir.file("board")};
};

TEST_F(BoardSimTest, SetupNeedsTheDirectoryAndNoFault) {
    struct {
        const char* name;
        std::string board_env;
        bool fault;
        bool ok;
    } const cases[] = {
        {"existing directory", board.board_env(), false, true},
        {"fail-setup", board.board_env(), true, false},
        {"missing directory", "sim:" + dir.file("missing"), false, false},
        {"plain file", "sim:" + dir.file("plain"), false, false},
        {"no directory given", "sim:", false, false},
        {"unknown backend", "nonsense", false, false},
    };
    // This path exists but is no directory, so its row tells a directory check from a mere
    // existence check.
    tt::write_file(dir.file("plain"), "");
    for (const auto& c : cases) {
        use(c.board_env);
        // Set on every row, also to false, so that the fault of the second row is gone before the
        // third. Left on, it would make the remaining rows fail for the wrong reason.
        board.set_fault("fail-setup", c.fault);
        testing::internal::CaptureStderr();
        const int result = wiringPiSetup();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result >= 0, c.ok) << c.name;
    }
}

TEST_F(BoardSimTest, OnlyTheTwoExpanderAddressesOpen) {
    ASSERT_GE(wiringPiSetup(), 0);
    EXPECT_GE(open_handle(0x20), 0);
    EXPECT_GE(open_handle(0x21), 0);
    // 0x1f and 0x22 are the neighbours of the valid pair. 0x120 and 0x121 have the low bytes 0x20
    // and 0x21, so cutting the address to eight bits would wrongly let them in.
    for (int address : {0x00, 0x1f, 0x22, 0x70, 0x120, 0x121, -1}) {
        EXPECT_LT(open_handle(address), 0) << "address " << address;
    }
}

TEST_F(BoardSimTest, RelayLogHasOneLinePerWrite) {
    ASSERT_GE(wiringPiSetup(), 0);
    const int relay = open_handle(0x21);
    ASSERT_GE(relay, 0);
    const uint64_t before = monotonic_ns();
    // Only the low byte goes on the bus.
    for (int byte : {0xe0, 0x05, 0x3f, 0x00, 0xff, 0x1ab}) {
        EXPECT_EQ(wiringPiI2CWrite(relay, byte), 0) << byte;
    }
    const uint64_t after = monotonic_ns();

    const std::string log = tt::read_file(board.dir() + "/relay.log");
    const std::regex line("([0-9]+) ([0-9a-f]{2})\n");
    std::vector<std::string> bytes;
    // Starting from the time before the first write puts the first stamp under the same check as
    // the later ones. Equal stamps are allowed, going back is not.
    uint64_t last = before;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const uint64_t ns = std::stoull((*it)[1]);
        EXPECT_GE(ns, last);
        EXPECT_LE(ns, after);
        last = ns;
        bytes.push_back((*it)[2]);
    }
    EXPECT_EQ(bytes, (std::vector<std::string>{"e0", "05", "3f", "00", "ff", "ab"})) << log;
    // The regex iterator skips text that does not match, so the byte list alone would miss stray
    // characters. Joining the matches must give back the whole log.
    std::string rebuilt;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        rebuilt += it->str();
    EXPECT_EQ(rebuilt, log) << "every byte of the log is part of a line";
}

TEST_F(BoardSimTest, FailWriteAppendsNothing) {
    ASSERT_GE(wiringPiSetup(), 0);
    const int relay = open_handle(0x21);
    ASSERT_GE(relay, 0);
    // A good write on each side shows that the fault lasts only while it is set: 0x22 leaves no
    // trace and 0x33 follows 0x11 directly.
    ASSERT_EQ(wiringPiI2CWrite(relay, 0x11), 0);
    board.set_fault("fail-write", true);
    EXPECT_LT(wiringPiI2CWrite(relay, 0x22), 0);
    board.set_fault("fail-write", false);
    EXPECT_EQ(wiringPiI2CWrite(relay, 0x33), 0);
    EXPECT_EQ(board.relay_bytes(), (std::vector<uint8_t>{0x11, 0x33}));
}

TEST_F(BoardSimTest, ButtonPortReadsAndFailRead) {
    ASSERT_GE(wiringPiSetup(), 0);
    const int buttons = open_handle(0x20);
    ASSERT_GE(buttons, 0);
    board.set_fault("fail-read", true);
    EXPECT_LT(wiringPiI2CRead(buttons), 0);
    board.set_fault("fail-read", false);
    EXPECT_GE(wiringPiI2CRead(buttons), 0);
    // A negative handle, as a failed open returns, must be refused with no fault set.
    EXPECT_LT(wiringPiI2CRead(-1), 0);
}

TEST_F(BoardSimTest, FailIsrRegistersNothing) {
    ASSERT_GE(wiringPiSetup(), 0);
    board.set_fault("fail-isr", true);
    EXPECT_LT(wiringPiISR(5, INT_EDGE_FALLING, [] {}), 0);
    EXPECT_FALSE(tt::file_exists(board.dir() + "/isr"));
    EXPECT_FALSE(tt::file_exists(board.dir() + "/buttons"));
}

// The handler of the interrupt thread: records the port value it reads and
// whether it was ever entered while already running.
std::atomic<int> edge_buttons{-1};
// Number of calls now inside on_edge; it stays at 0 or 1 as long as calls do not overlap.
std::atomic<int> edge_running{0};
std::atomic<bool> edge_overlapped{false};
std::atomic<int> edge_delay_ms{0};
// No fixture clears this, so it tells a test whether an earlier one in the same process already
// changed the port from its first value.
std::atomic<bool> any_edge_yet{false};  // the port value is process-wide
// Guards edge_ports, which the interrupt thread fills while the test thread reads it.
std::mutex edge_lock;
std::vector<int> edge_ports;

void on_edge() {
    any_edge_yet = true;
    // fetch_add returns the count before this call, so anything but 0 means another call is still
    // inside.
    if (edge_running.fetch_add(1) != 0) edge_overlapped = true;
    const int port = wiringPiI2CRead(edge_buttons);
    std::this_thread::sleep_for(std::chrono::milliseconds(edge_delay_ms.load()));
    {
        std::lock_guard lock(edge_lock);
        edge_ports.push_back(port);
    }
    edge_running.fetch_sub(1);
}

class BoardIsrTest : public BoardSimTest {
  protected:
    void SetUp() override {
        // Has to come first: it sets the environment that selects the board for wiringPiSetup.
        BoardSimTest::SetUp();
        ASSERT_GE(wiringPiSetup(), 0);
        const int buttons = open_handle(0x20);
        ASSERT_GE(buttons, 0);
        edge_buttons = buttons;
        edge_overlapped = false;
        edge_delay_ms = 0;
        std::lock_guard lock(edge_lock);
        edge_ports.clear();
    }
    std::vector<int> ports() const {
        std::lock_guard lock(edge_lock);
        return edge_ports;
    }
    // Waits for at least n edges. A surplus does not fail here, so tests compare the full list
    // afterwards.
    bool wait_for_edges(size_t n) const {
        return tt::wait_until([&] { return ports().size() >= n; });
    }
    // Writes raw text to the FIFO, as a button driver of any kind might.
    void feed(const std::string& text) const { tt::write_file(board.dir() + "/buttons", text); }
};

TEST_F(BoardIsrTest, RegistrationWritesIsrFileAndCreatesFifo) {
    ASSERT_EQ(wiringPiISR(5, INT_EDGE_FALLING, on_edge), 0);
    EXPECT_EQ(tt::read_file(board.dir() + "/isr"), "5 1\n");
    struct stat st;
    ASSERT_EQ(stat((board.dir() + "/buttons").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // Before any edge the port reads all buttons up.
    if (!any_edge_yet) {
        EXPECT_EQ(wiringPiI2CRead(edge_buttons), 0xff);
    }
}

TEST_F(BoardIsrTest, ExistingFifoIsUsed) {
    // With the FIFO already there, registration cannot create it anew; it must accept it and still
    // deliver edges.
    ASSERT_EQ(mkfifo((board.dir() + "/buttons").c_str(), 0600), 0);
    ASSERT_EQ(wiringPiISR(5, INT_EDGE_FALLING, on_edge), 0);
    board.press(0xfe);
    ASSERT_TRUE(wait_for_edges(1));
    EXPECT_EQ(ports(), std::vector<int>{0xfe});
}

TEST_F(BoardIsrTest, OneCallPerLineWithItsPortValue) {
    ASSERT_EQ(wiringPiISR(5, INT_EDGE_FALLING, on_edge), 0);
    // Writers come and go; lines may come several at once or in pieces.
    board.press(0xfe);
    ASSERT_TRUE(wait_for_edges(1));
    feed("fd\nfb\n");
    ASSERT_TRUE(wait_for_edges(3));
    feed("f");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ports().size(), 3u) << "half a line is no edge";
    // Completes the "f" sent before: the two writes join to the line "f7", the fourth edge, and
    // the press of 0x7f is the fifth.
    feed("7\n");
    board.press(0x7f);
    ASSERT_TRUE(wait_for_edges(5));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ports(), (std::vector<int>{0xfe, 0xfd, 0xfb, 0xf7, 0x7f}));
    EXPECT_EQ(wiringPiI2CRead(edge_buttons), 0x7f) << "the port keeps the last edge's value";
}

TEST_F(BoardIsrTest, BadLineDoesNotStopTheThread) {
    ASSERT_EQ(wiringPiISR(5, INT_EDGE_FALLING, on_edge), 0);
    feed("zz\n");
    board.press(0xf7);
    ASSERT_TRUE(wait_for_edges(1));
    // Leaves time for a late, unwanted call to show up before the list is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ports(), std::vector<int>{0xf7});
}

TEST_F(BoardIsrTest, CallsNeverOverlap) {
    edge_delay_ms = 20;
    ASSERT_EQ(wiringPiISR(5, INT_EDGE_FALLING, on_edge), 0);
    // Five lines in one write and three presses pile up while each call sleeps 20 ms, so a second
    // call started early would find edge_running above 0. The list also proves that order is kept
    // and repeated values are not merged.
    feed("fe\nfd\nfb\nf7\nfe\n");
    for (int i = 0; i < 3; ++i) board.press(0xfd);
    ASSERT_TRUE(wait_for_edges(8));
    EXPECT_FALSE(edge_overlapped);
    EXPECT_EQ(ports(), (std::vector<int>{0xfe, 0xfd, 0xfb, 0xf7, 0xfe, 0xfd, 0xfd, 0xfd}));
}

}  // namespace
