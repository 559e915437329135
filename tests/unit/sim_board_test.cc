// The simulated board: set-up and its faults, the relay log, the button
// port, and the edge watch fed from DIR/buttons.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board/backends.h"
#include "board/edge_watch.h"
#include "board/sim_board.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Tests the simulated board through the files in its directory: faults are switched on there,
// relay writes are read back from a log, and button edges are fed in through a FIFO. The edge
// tests start a watch whose thread calls a recording handler, then press, wait for the expected
// number of calls and compare the port values in order. Waiting on a count comes before each
// comparison, since the calls arrive on another thread. The clock helper gives nanoseconds on the
// monotonic clock, to bracket the time stamps in the relay log.
uint64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Members are built in the order they stand: the temporary directory, the board's directory inside
// it, then the board that is given its path. The board is not set up here, so a test can set a
// fault first.
class SimBoardTest : public testing::Test {
  protected:
    tt::ScopedTempDir dir;
    tt::SimBoard sim{dir.file("board")};
    SimBoard board{sim.dir().c_str()};
};

TEST_F(SimBoardTest, SetupNeedsTheDirectoryAndNoFault) {
    tt::write_file(dir.file("plain"), "");
    struct {
        const char* name;
        std::string dir;
        bool fault;
        bool ok;
    } const cases[] = {
        {"existing directory", sim.dir(), false, true},
        {"fail-setup", sim.dir(), true, false},
        {"missing directory", dir.file("missing"), false, false},
        {"plain file", dir.file("plain"), false, false},
        {"no directory given", "", false, false},
    };
    for (const auto& c : cases) {
        // Sets the fault for every row, which also clears it again after the second one. The later
        // rows therefore fail because of their directory and not because of a fault left behind.
        sim.set_fault("fail-setup", c.fault);
        SimBoard b(c.dir.c_str());
        EXPECT_EQ(b.set_up(), c.ok) << c.name;
    }
}

// An unset and an empty variable both mean the linux backend. Names are matched by exact letter
// case, and what follows "sim:" is the directory, even when it is empty: that choice is still sim,
// and it is set_up() that refuses it.
TEST(BoardChoiceTest, VariableNamesTheBackend) {
    struct {
        const char* variable;
        BoardChoice::Kind kind;
        const char* sim_dir;
    } const cases[] = {
        {nullptr, BoardChoice::Kind::linux, nullptr},
        {"", BoardChoice::Kind::linux, nullptr},
        {"linux", BoardChoice::Kind::linux, nullptr},
        {"sim:/tmp/b", BoardChoice::Kind::sim, "/tmp/b"},
        {"sim:", BoardChoice::Kind::sim, ""},
        {"nonsense", BoardChoice::Kind::unknown, nullptr},
        {"Linux", BoardChoice::Kind::unknown, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable != nullptr ? c.variable : "(unset)");
        const BoardChoice choice = choose_board(c.variable, nullptr);
        EXPECT_EQ(choice.kind, c.kind);
        if (c.sim_dir != nullptr) {
            EXPECT_STREQ(choice.sim_dir, c.sim_dir);
        }
        // The device name has its default whatever backend was chosen, the unknown one included.
        EXPECT_STREQ(choice.i2c_device, "/dev/i2c-1");
    }
    EXPECT_STREQ(choose_board(nullptr, "/dev/i2c-7").i2c_device, "/dev/i2c-7");
    // An empty device name counts as not given, as an empty backend variable does.
    EXPECT_STREQ(choose_board(nullptr, "").i2c_device, "/dev/i2c-1");
}

// No backend: reported once, then nothing opens.
TEST(BoardChoiceTest, UnknownBackendIsNoBoard) {
    const BoardChoice choice = choose_board("nonsense", nullptr);
    BoardStorage storage;
    // The capture spans open_board() alone, so the message has to come from opening; the failing
    // calls below are outside it.
    testing::internal::CaptureStderr();
    Board& board = open_board(choice, storage);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unknown board backend TESSVOLD_BOARD=nonsense (linux or sim:DIR)\n");
    EXPECT_FALSE(board.set_up());
    EXPECT_LT(board.write_relays(0xe0), 0);
    EXPECT_LT(board.read_buttons(), 0);
    struct : ButtonHandler {
        void on_button_edge() override {}
    } handler;
    EdgeWatch watch;
    EXPECT_FALSE(board.watch_buttons(handler, watch));
}

TEST_F(SimBoardTest, RelayLogHasOneLinePerWrite) {
    ASSERT_TRUE(board.set_up());
    const uint64_t before = monotonic_ns();
    // The values include 0x05 and 0x00, which show that a byte is padded to two digits, and 0xff
    // and 0xab, which show lower-case letters.
    for (int byte : {0xe0, 0x05, 0x3f, 0x00, 0xff, 0xab}) {
        EXPECT_EQ(board.write_relays(static_cast<uint8_t>(byte)), 0) << byte;
    }
    const uint64_t after = monotonic_ns();

    const std::string log = tt::read_file(sim.dir() + "/relay.log");
    const std::regex line("([0-9]+) ([0-9a-f]{2})\n");
    std::vector<std::string> bytes;
    // Starting from the time before the first write bounds the first stamp too; after that each
    // stamp may equal the one before but not be lower.
    uint64_t last = before;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const uint64_t ns = std::stoull((*it)[1]);
        EXPECT_GE(ns, last);
        EXPECT_LE(ns, after);
        last = ns;
        bytes.push_back((*it)[2]);
    }
    EXPECT_EQ(bytes, (std::vector<std::string>{"e0", "05", "3f", "00", "ff", "ab"})) << log;
    std::string rebuilt;
    // The regex iterator skips over text that doesn't match, so the list of bytes alone would miss
    // stray characters. Joining the matches and comparing with the whole log shows there is
    // nothing between them.
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        rebuilt += it->str();
    EXPECT_EQ(rebuilt, log) << "every byte of the log is part of a line";
}

TEST_F(SimBoardTest, FailWriteAppendsNothing) {
    ASSERT_TRUE(board.set_up());
    ASSERT_EQ(board.write_relays(0x11), 0);
    sim.set_fault("fail-write", true);
    EXPECT_LT(board.write_relays(0x22), 0);
    // The same board goes on working once the fault is gone, without another set_up(): 0x11 and
    // 0x33 are logged and 0x22 leaves no trace.
    sim.set_fault("fail-write", false);
    EXPECT_EQ(board.write_relays(0x33), 0);
    EXPECT_EQ(sim.relay_bytes(), (std::vector<uint8_t>{0x11, 0x33}));
}

TEST_F(SimBoardTest, ButtonPortReadsAndFailRead) {
    ASSERT_TRUE(board.set_up());
    EXPECT_EQ(board.read_buttons(), 0xff) << "all buttons up before any edge";
    sim.set_fault("fail-read", true);
    EXPECT_LT(board.read_buttons(), 0);
    sim.set_fault("fail-read", false);
    EXPECT_EQ(board.read_buttons(), 0xff);
}

// A failed set-up opens neither expander; the relay log is never made.
TEST_F(SimBoardTest, FailedSetupFailsEveryTransfer) {
    sim.set_fault("fail-setup", true);
    ASSERT_FALSE(board.set_up());
    EXPECT_LT(board.write_relays(0xe0), 0);
    EXPECT_LT(board.read_buttons(), 0);
    EXPECT_FALSE(tt::file_exists(sim.dir() + "/relay.log"));
}

// Records the port value the handler reads at each edge, and whether it was
// ever entered while already running.
class EdgeRecorder final : public ButtonHandler {
  public:
    explicit EdgeRecorder(Board& board) : board_(board) {}
    void on_button_edge() override {
        // fetch_add() gives the count before the addition, so anything but 0 means another call is
        // still inside.
        if (running_.fetch_add(1) != 0) overlapped = true;
        // Read before the delay: if a second call could start meanwhile, the port might already
        // hold the next edge's value.
        const int port = board_.read_buttons();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        {
            std::lock_guard lock(mutex_);
            ports_.push_back(port);
        }
        running_.fetch_sub(1);
    }
    std::vector<int> ports() const {
        std::lock_guard lock(mutex_);
        return ports_;
    }
    // Waits for at least n edges, so the tests compare the whole list afterwards to catch one too
    // many.
    bool wait_for(size_t n) const {
        return tt::wait_until([&] { return ports().size() >= n; });
    }
    std::atomic<bool> overlapped{false};
    std::atomic<int> delay_ms{0};

  private:
    Board& board_;
    std::atomic<int> running_{0};
    mutable std::mutex mutex_;
    std::vector<int> ports_;
};

// Adds a handler and a watch to a board that is already set up. The watch is declared last and so
// is destroyed first, before the recorder and the board that its thread uses.
class EdgeWatchTest : public SimBoardTest {
  protected:
    void SetUp() override { ASSERT_TRUE(board.set_up()); }
    void watch() { ASSERT_TRUE(board.watch_buttons(recorder, edges)); }
    // Writes raw text to the FIFO, as a button driver of any kind might.
    void feed(const std::string& text) const { tt::write_file(sim.dir() + "/buttons", text); }
    // Bytes in the FIFO that the edge thread has not read yet.
    int unread() const {
        // O_NONBLOCK lets the open return even when no writer is there. FIONREAD only counts the
        // waiting bytes and takes none from the edge thread, and -1 stands for failure so that it
        // can't pass for an empty FIFO.
        const int fd = open((sim.dir() + "/buttons").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int n = -1;
        if (fd >= 0 && ioctl(fd, FIONREAD, &n) != 0) n = -1;
        if (fd >= 0) close(fd);
        return n;
    }

    EdgeRecorder recorder{board};
    EdgeWatch edges;
};

TEST_F(EdgeWatchTest, WatchWritesIsrFileAndCreatesFifo) {
    watch();
    EXPECT_EQ(tt::read_file(sim.dir() + "/isr"), "5 1\n");
    struct stat st;
    ASSERT_EQ(stat((sim.dir() + "/buttons").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The refusal comes before anything is created, so neither file may appear in the directory.
TEST_F(EdgeWatchTest, FailIsrWatchesNothing) {
    sim.set_fault("fail-isr", true);
    EXPECT_FALSE(board.watch_buttons(recorder, edges));
    EXPECT_FALSE(edges.running());
    EXPECT_FALSE(tt::file_exists(sim.dir() + "/isr"));
    EXPECT_FALSE(tt::file_exists(sim.dir() + "/buttons"));
}

// The interrupt does not depend on the expanders, but on the directory.
TEST_F(EdgeWatchTest, WatchNeedsTheDirectoryNotTheSetUp) {
    // A second board on the same directory, because the fixture's own was set up before the fault
    // was switched on.
    SimBoard failed(sim.dir().c_str());
    sim.set_fault("fail-setup", true);
    ASSERT_FALSE(failed.set_up());
    EdgeWatch watch;
    EXPECT_TRUE(failed.watch_buttons(recorder, watch));
    watch.stop();

    // Kept in a named string so that the pointer given to the board stays valid for the rest of
    // the test.
    const std::string missing_dir = dir.file("missing");
    SimBoard missing(missing_dir.c_str());
    ASSERT_FALSE(missing.set_up());
    EXPECT_FALSE(missing.watch_buttons(recorder, watch));
}

TEST_F(EdgeWatchTest, ExistingFifoIsUsed) {
    ASSERT_EQ(mkfifo((sim.dir() + "/buttons").c_str(), 0600), 0);
    watch();
    sim.press(0xfe);
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.ports(), std::vector<int>{0xfe});
}

TEST_F(EdgeWatchTest, OneCallPerLineWithItsPortValue) {
    watch();
    // Writers come and go; lines may come several at once or in pieces.
    sim.press(0xfe);
    ASSERT_TRUE(recorder.wait_for(1));
    // Two lines in one write have to give two calls, which makes three edges with the press
    // before.
    feed("fd\nfb\n");
    ASSERT_TRUE(recorder.wait_for(3));
    // Half a line, taken alone, is no edge; the press after its other half
    // is the sentinel that every edge before it has been taken.
    feed("f");
    // Without this wait "f" and "7\n" could lie in the FIFO together and be read as one piece, and
    // the split line would go untested.
    ASSERT_TRUE(tt::wait_until([&] { return unread() == 0; }));
    feed("7\n");
    sim.press(0x7f);
    ASSERT_TRUE(recorder.wait_for(5));
    EXPECT_EQ(recorder.ports(), (std::vector<int>{0xfe, 0xfd, 0xfb, 0xf7, 0x7f}));
    EXPECT_EQ(board.read_buttons(), 0x7f) << "the port keeps the last edge's value";
}

TEST_F(EdgeWatchTest, BadLineDoesNotStopTheThread) {
    watch();
    // The bad line makes no call: only the two presses after it are counted and recorded.
    feed("zz\n");
    sim.press(0xf7);
    sim.press(0xfe);
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(recorder.ports(), (std::vector<int>{0xf7, 0xfe}));
}

TEST_F(EdgeWatchTest, CallsNeverOverlap) {
    // Each call lasts at least 20 ms, so further lines arrive while one is running. Five fed lines
    // and three presses make the eight edges, which must come one by one and in order.
    recorder.delay_ms = 20;
    watch();
    feed("fe\nfd\nfb\nf7\nfe\n");
    for (int i = 0; i < 3; ++i) sim.press(0xfd);
    ASSERT_TRUE(recorder.wait_for(8));
    EXPECT_FALSE(recorder.overlapped);
    EXPECT_EQ(recorder.ports(), (std::vector<int>{0xfe, 0xfd, 0xfb, 0xf7, 0xfe, 0xfd, 0xfd, 0xfd}));
}

// A backend whose waiting read cannot be ended from outside, as the GPIO
// line's: one byte of a socket per edge. The watch waits beside it and
// still stops at once.
class PipeReader final : public EdgeReader {
  public:
    bool read_edges(int fd, ButtonHandler& handler) override {
        char c;
        // Takes one byte for each call, so "xy" needs two rounds of the watch; end of stream or an
        // error gives false.
        if (read(fd, &c, 1) != 1) return false;
        handler.on_button_edge();
        return true;
    }
};

class Counter final : public ButtonHandler {
  public:
    void on_button_edge() override { ++edges; }
    std::atomic<int> edges{0};
};

TEST(EdgeWatchWithoutWake, StopsWhileTheReadWouldWait) {
    int fds[2];
    // A socket pair rather than a pipe, so that send() can take MSG_NOSIGNAL and a closed peer
    // shows as EPIPE instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const unique_fd writer(fds[1]);
    PipeReader reader;
    Counter counter;
    EdgeWatch watch;
    ASSERT_TRUE(watch.start(unique_fd(fds[0]), reader, counter));
    ASSERT_EQ(send(writer.get(), "xy", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(tt::wait_until([&] { return counter.edges == 2; }));
    // Both bytes have been used and the writer is still open, so a further read would block;
    // stop() has to return without another byte.
    watch.stop();
    EXPECT_FALSE(watch.running());
    // The reading end is closed with the watch.
    EXPECT_EQ(send(writer.get(), "z", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(counter.edges, 2);
}

// The watch owns the FIFO's reading end: once it is gone no press can be
// made, and a new watch takes presses again.
TEST_F(EdgeWatchTest, EndOfTheWatchClosesTheFifo) {
    watch();
    sim.press(0xfe);
    ASSERT_TRUE(recorder.wait_for(1));
    edges.stop();
    EXPECT_THROW(sim.press(0xfd), std::runtime_error) << "the FIFO still has a reader";
    // Starts the same EdgeWatch object again after its stop(). The refused press of 0xfd left
    // nothing in the FIFO, so the recorder goes from 0xfe straight to 0xfb.
    watch();
    sim.press(0xfb);
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(recorder.ports(), (std::vector<int>{0xfe, 0xfb}));
}

}  // namespace
