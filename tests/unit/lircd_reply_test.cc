// The reply reader against a scripted lircd on a socketpair: the
// reply blocks lircd sends, how they may arrive, and how the peer may fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "lirc/lircd_reply.h"

namespace {

using namespace std::chrono_literals;

// The limit of one exchange here: short, so the cases that wait it out
// take little time.
constexpr int kLimitMs = 300;

// The packet ends in a newline, while kEcho is the same text without it, as the replies below put
// their own after it. kFailed gets its newline from kCommand. kOk is built from kEcho and must
// stay below it.
constexpr char kCommand[] = "SIMULATE 0000000000010002 00 KEY_VOLUMEUP demo\n";
const std::string kEcho = "SIMULATE 0000000000010002 00 KEY_VOLUMEUP demo";
const std::string kOk = "BEGIN\n" + kEcho + "\nSUCCESS\nEND\n";
const std::string kFailed = "tessvold: command failed: " + std::string(kCommand);

// The socket pair holds what the peer writes until the reader takes it, so most tests write the
// reply first and need no second thread. One reader serves all exchanges of a test, and bytes it
// read beyond one reply are carried to the next.
class ReplyTest : public testing::Test {
  protected:
    // One test calls this again for a fresh pair; the reader, with whatever it remembers, is not
    // renewed.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }

    void reply(const std::string& text) const {
        ASSERT_EQ(write(peer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // What the exchange has written so far.
    std::string sent() const {
        // MSG_DONTWAIT lets the loop end at a drained socket instead of blocking. What is read
        // here is gone, so a second call returns only what was sent since.
        std::string all;
        char chunk[512];
        ssize_t n;
        while ((n = recv(peer.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) all.append(chunk, n);
        return all;
    }

    struct Outcome {
        int result;
        std::string err;
    };
    Outcome exchange(const char* packet = kCommand) {
        testing::internal::CaptureStderr();
        // The last argument is a moment on the monotonic clock, not a duration, so it bounds the
        // exchange as a whole.
        const int result = reader.exchange(ours.get(), packet, monotonic_ms() + kLimitMs);
        return {result, testing::internal::GetCapturedStderr()};
    }

    unique_fd ours;
    unique_fd peer;
    LircdReplyReader reader;
};

struct ReplyCase {
    const char* name;
    std::string reply;  // written in one piece before the exchange
    int result;
    std::string err;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Ends where after_echo ends: a caller that wants a complete block supplies the END line itself.
std::string block(const std::string& after_echo) {
    return "BEGIN\n" + kEcho + "\n" + after_echo;
}

// Data lines go to stderr even on success, and the count alone decides what is data. With "2, a,
// END, END" the first END is the second data line and the next one closes the block; with "1, a,
// b" the a is reported, then b stands where END is due and the packet is bad. The count must be a
// number from its first character to its last, so "2x", " 1" and "-1" fail while "0x2" is 2.
const ReplyCase kReplyCases[] = {
    {"success", kOk, 0, ""},
    {"key_lines_before_begin_are_skipped", "0000000000010002 00 KEY_VOLUMEUP demo\nnoise\n" + kOk,
     0, ""},
    {"block_of_another_command_is_skipped", "BEGIN\nLIST\nSUCCESS\nDATA\n1\ndemo\nEND\n" + kOk, 0,
     ""},
    {"shorter_echo_is_another_command",
     "BEGIN\nSIMULATE 0000000000010002 00 KEY_VOLUMEUP\nSUCCESS\nEND\n" + kOk, 0, ""},
    {"echo_in_other_letter_case",
     "BEGIN\nsimulate 0000000000010002 00 key_volumeup DEMO\nSUCCESS\nEND\n", 0, ""},
    {"words_in_lower_case", "begin\n" + kEcho + "\nsuccess\nend\n", 0, ""},
    {"end_right_after_echo", block("END\n"), 0, ""},
    {"success_with_data_lines", block("SUCCESS\nDATA\n2\nfirst\nsecond\nEND\n"), 0,
     "tessvold: first\ntessvold: second\n"},
    {"error_with_data_line", block("ERROR\nDATA\n1\nunknown remote: \"demo\"\nEND\n"), -1,
     kFailed + "tessvold: unknown remote: \"demo\"\n"},
    {"error_without_data", block("ERROR\nEND\n"), -1, kFailed},
    {"data_0_then_end", block("SUCCESS\nDATA\n0\nEND\n"), 0, ""},
    {"data_0_then_a_line", block("SUCCESS\nDATA\n0\nextra\nEND\n"), -1,
     "tessvold: bad return packet\n"},
    {"count_in_hex", block("SUCCESS\nDATA\n0x2\na\nb\nEND\n"), 0, "tessvold: a\ntessvold: b\n"},
    {"count_with_letters_after_it", block("SUCCESS\nDATA\n2x\na\nb\nEND\n"), -1,
     "tessvold: bad return packet\n"},
    {"empty_count", block("SUCCESS\nDATA\n\na\nEND\n"), -1, "tessvold: bad return packet\n"},
    {"negative_count", block("SUCCESS\nDATA\n-1\na\nEND\n"), -1, "tessvold: bad return packet\n"},
    {"count_after_a_blank", block("SUCCESS\nDATA\n 1\na\nEND\n"), -1,
     "tessvold: bad return packet\n"},
    // Found by fuzzing: blanks that strtoul would skip, each before a count
    // that the lines after it would fill.
    {"two_digit_count_after_a_blank",
     block("SUCCESS\nDATA\n 11\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\nEND\n"), -1,
     "tessvold: bad return packet\n"},
    {"count_after_vertical_tabs", block("SUCCESS\nDATA\n\v\v2\na\nb\nEND\n"), -1,
     "tessvold: bad return packet\n"},
    {"end_counts_as_data_line", block("SUCCESS\nDATA\n2\na\nEND\nEND\n"), 0,
     "tessvold: a\ntessvold: END\n"},
    {"more_data_lines_than_announced", block("SUCCESS\nDATA\n1\na\nb\nEND\n"), -1,
     "tessvold: a\ntessvold: bad return packet\n"},
    {"unknown_status", block("MAYBE\nEND\n"), -1, "tessvold: bad return packet\n"},
    {"unknown_line_after_status", block("SUCCESS\nMORE\nEND\n"), -1,
     "tessvold: bad return packet\n"},
    {"longest_line_fits", std::string(255, 'x') + "\n" + kOk, 0, ""},
};

class ReplyBlock : public ReplyTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyBlock, ResultAndReports) {
    const ReplyCase& c = GetParam();
    reply(c.reply);
    const Outcome out = exchange();
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.err, c.err);
    // Whatever the reply was, the command went out exactly once.
    EXPECT_EQ(sent(), kCommand);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyBlock, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyTest, LongLineIsBadPacketAndNothingIsKept) {
    // One more than the 255 characters that fit. The reader gives up and must drop what it holds,
    // or these characters would spoil the next exchange as well.
    reply(std::string(256, 'x') + "\n");
    Outcome out = exchange();
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "tessvold: bad packet\n");

    // The newline left in the socket is an empty line before BEGIN.
    reply(kOk);
    out = exchange();
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.err, "");
}

TEST_F(ReplyTest, TwoRepliesInOneReadServeTwoExchanges) {
    // The first exchange may read past its END into the second reply. Were those bytes thrown
    // away, the second exchange would find nothing and time out.
    reply(kOk + kOk);
    EXPECT_EQ(exchange().result, 0);
    const Outcome second = exchange();
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(sent(), std::string(kCommand) + kCommand);
}

TEST_F(ReplyTest, ReplySplitAcrossExchanges) {
    const std::string second = block("ERROR\nEND\n");
    // "BEGIN" and its newline are 6 characters, so "SIM" comes with the first reply and "ULATE"
    // opens the next write. The reader has to join the two across exchanges to recognise the echo.
    const size_t cut = 9;  // inside the echo
    reply(kOk + second.substr(0, cut));
    EXPECT_EQ(exchange().result, 0);
    reply(second.substr(cut));
    const Outcome out = exchange();
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, kFailed);
}

TEST_F(ReplyTest, LinesSplitAcrossReads) {
    const std::string text =
        "0000000000010004 00 KEY_MUTE demo\n" + block("SUCCESS\nDATA\n1\nok\nEND\n");
    std::thread writer([&] {
        // Pieces of 7 ignore the line ends: the fifth holds the end of the key line and the B of
        // BEGIN. The 109 characters take 16 pieces, about 32 ms of sleep and well within the
        // limit.
        for (size_t at = 0; at < text.size(); at += 7) {
            const std::string piece = text.substr(at, 7);
            ASSERT_EQ(write(peer.get(), piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(2ms);
        }
    });
    const Outcome out = exchange();
    writer.join();
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.err, "tessvold: ok\n");
}

// The cases below wait out the reply limit.

TEST_F(ReplyTest, NoReplyTimesOutAndNextExchangeSucceeds) {
    Outcome out = exchange();
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "tessvold: timeout\n");

    // A silent peer is not a lost one: the same connection serves the next exchange.
    EXPECT_FALSE(reader.peer_lost());

    reply(kOk);
    out = exchange();
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.err, "");
}

TEST_F(ReplyTest, CountLargerThanDataLinesTimesOut) {
    // Three lines are announced: "no such key" is the first, END is taken as the second, and the
    // wait for the third runs into the limit.
    reply(block("ERROR\nDATA\n3\nno such key\nEND\n"));
    const Outcome out = exchange();
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, kFailed + "tessvold: no such key\ntessvold: END\ntessvold: timeout\n");
}

TEST_F(ReplyTest, LimitCoversTheWholeLine) {
    // Each piece comes well within the limit of the last, the line as a
    // whole does not.
    std::thread writer([&] {
        const char* pieces[] = {"BEG", "I", "N\n"};
        for (const char* piece : pieces) {
            if (piece != pieces[0]) {
                // 180 ms with the limit of 300: "I" comes at about 180 and the end of the line at
                // about 360, after the exchange has given up.
                std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs * 6 / 10));
            }
            ASSERT_GT(write(peer.get(), piece, std::strlen(piece)), 0);
        }
    });
    const Outcome out = exchange();
    writer.join();
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "tessvold: timeout\n");
}

struct EndlessCase {
    const char* name;
    std::string first;  // then `line` six times a limit
    std::string line;
};

void PrintTo(const EndlessCase& c, std::ostream* os) {
    *os << c.name;
}

// One case never reaches BEGIN; the other is inside a block whose count, the largest that 32 bits
// hold, is never used up.
const EndlessCase kEndless[] = {
    {"lines_before_begin", "", "0000000000010005 00 KEY_PLAY demo\n"},
    {"largest_data_count", block("SUCCESS\nDATA\n4294967295\n"), "data\n"},
};

class EndlessReply : public ReplyTest, public testing::WithParamInterface<EndlessCase> {};

// Each line comes well within the limit of the last; the exchange still
// gives up at the limit after it began, while they are still coming.
TEST_P(EndlessReply, OneLimitForTheWholeExchange) {
    reply(GetParam().first);
    std::atomic<bool> stop{false};
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        // 60 lines at 50 ms are about 3 s, ten times the limit. The bound lets the test end, and
        // fail, even if the exchange waits for as long as lines come.
        for (int i = 0; i < 60 && !stop; ++i) {
            const std::string& line = GetParam().line;
            ASSERT_EQ(write(peer.get(), line.data(), line.size()),
                      static_cast<ssize_t>(line.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs / 6));
        }
        writer_done = true;
    });
    const Outcome out = exchange();
    // Read before stop is set, since stop also makes the writer finish and set writer_done.
    const bool still_coming = !writer_done;
    stop = true;
    writer.join();
    EXPECT_EQ(out.result, -1);
    EXPECT_TRUE(still_coming);
    const std::string timeout = "tessvold: timeout\n";
    // Only the end is compared, because the number of data lines reported before it varies. The
    // min keeps the start at 0 when err is shorter than the expected text; the subtraction would
    // wrap otherwise.
    EXPECT_EQ(out.err.substr(out.err.size() - std::min(out.err.size(), timeout.size())), timeout)
        << out.err;
}

INSTANTIATE_TEST_SUITE_P(Replies, EndlessReply, testing::ValuesIn(kEndless),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyTest, WriteToClosedPeerIsReported) {
    peer.reset();
    const Outcome out = exchange();
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.err, "tessvold: could not send packet\ntessvold: Broken pipe\n");
    // Unlike a timeout, a failed write counts the peer as lost.
    EXPECT_TRUE(reader.peer_lost());
}

TEST_F(ReplyTest, PeerClosingWhileAwaitingLineFailsQuietly) {
    for (const std::string& partial : {std::string(), "BEGIN\n" + kEcho.substr(0, 10)}) {
        SCOPED_TRACE(partial);
        // The round before has shut its pair down, so each round needs a new one.
        SetUp();
        reply(partial);
        // Closes only the peer's sending side: the command can still be written, and the reader
        // meets the end of the stream while it waits for a line. A full close would make the write
        // fail instead, which is reported.
        shutdown(peer.get(), SHUT_WR);
        const Outcome out = exchange();
        EXPECT_EQ(out.result, -1);
        EXPECT_EQ(out.err, "");
        EXPECT_TRUE(reader.peer_lost());
    }
}

// Shut-down: a readable cancel descriptor ends the wait for a reply at
// once, with no report; the peer is not counted as lost.
TEST_F(ReplyTest, CancelEndsTheWaitQuietly) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    unique_fd cancel_read(fds[0]), cancel_write(fds[1]);
    reader.cancel_on(cancel_read.get());
    reply("BEGIN\n");
    // Written before the exchange begins, so the cancel descriptor is readable from the start and
    // the test needs no thread.
    ASSERT_EQ(write(cancel_write.get(), "x", 1), 1);
    testing::internal::CaptureStderr();
    // The limit is far off, and running into it would print a timeout; the empty stderr below so
    // shows that the cancel ended the wait.
    const int result = reader.exchange(ours.get(), kCommand, monotonic_ms() + 60000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(reader.peer_lost());
}

}  // namespace
