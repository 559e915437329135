// Key lines that liblirc_client cannot take, from a stand-in for lircd (a
// real lircd never sends them): each is dropped with one report, and the
// keys after it act as ever.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "fake_lircd.h"
#include "harness.h"
#include "lircd.h"

namespace {

using namespace std::chrono_literals;

const std::string kVolumeUp = "0000000000010002 00 KEY_VOLUMEUP demo\n";

// A volume-up line of `length` characters before its newline, the remote's
// name padded out.
std::string volume_up_of_length(size_t length) {
    const std::string head = "0000000000010002 00 KEY_VOLUMEUP ";
    return head + std::string(length - head.size(), 'r') + "\n";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The daemon with LIRC on against the stand-in, its two connections made.
class KeyStream : public testing::Test {
  protected:
    void SetUp() override {
        tt::write_file(dir.file("lircd.conf"), tt::sample_lircd_conf());
        tt::write_file(dir.file("lircrc"), tt::read_file(TEST_FIXTURES_DIR "/lirc/volume.lircrc"));
        ASSERT_TRUE(lircd.listening());
        daemon.start({"-c", dir.file("lircd.conf"), dir.file("lircrc")});
        ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
        ASSERT_TRUE(lircd.wait_for_connections(2)) << daemon.err();
        ASSERT_EQ(volume(), "31");
    }

    std::string volume() const { return tt::request(daemon.socket_path(), "GET_VOLUME"); }
    bool volume_becomes(const std::string& step, std::chrono::milliseconds timeout = 10s) const {
        return tt::wait_until([&] { return volume() == step; }, timeout);
    }

    tt::ScopedTempDir dir;
    tt::Daemon daemon{dir};
    tt::FakeLircd lircd{dir.file("lircd")};
};

struct BadLine {
    const char* name;
    std::string bytes;
    const char* report;  // null: taken, no report
};

void PrintTo(const BadLine& c, std::ostream* os) {
    *os << c.name;
}

const std::string kDropped = "tessvold: key line from lircd dropped: ";

const BadLine kLines[] = {
    {"LongestLineActs", volume_up_of_length(249), nullptr},
    {"LineOf250Characters", volume_up_of_length(250), "longer than 249 characters"},
    {"ZeroByte", std::string("0000000000010002 00 KEY_\0MUTE demo\n", 35), "it holds a zero byte"},
    // 20 MB without a newline: fixed room, and no more work than its length.
    {"HugeLine", std::string(20 << 20, 'x') + "\n", "longer than 249 characters"},
};

class KeyLine : public KeyStream, public testing::WithParamInterface<BadLine> {};

TEST_P(KeyLine, DroppedWithOneReportLaterKeysAct) {
    const BadLine& c = GetParam();
    const long resident_before = daemon.resident_kib();
    ASSERT_TRUE(lircd.send(0, c.bytes));
    if (c.report == nullptr) {
        ASSERT_TRUE(volume_becomes("32")) << daemon.err();
    }
    const std::string later = c.report == nullptr ? "34" : "33";
    ASSERT_TRUE(lircd.send(0, kVolumeUp + kVolumeUp));
    EXPECT_TRUE(volume_becomes(later, 30s)) << daemon.err();

    const std::string err = daemon.err();
    if (c.report == nullptr) {
        EXPECT_EQ(err.find(kDropped), std::string::npos) << err;
    } else {
        EXPECT_EQ(count(err, kDropped), 1u) << err;
        EXPECT_EQ(count(err, kDropped + c.report + "\n"), 1u) << err;
    }
    EXPECT_LT(daemon.resident_kib() - resident_before, 4096);
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Lirc, KeyLine, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// lircd goes away in the middle of a line: the part is dropped, and the keys
// on the next connection act.
TEST_F(KeyStream, LineCutOffByLircdGoingAway) {
    ASSERT_TRUE(lircd.send(0, kVolumeUp + kVolumeUp.substr(0, 25)));
    ASSERT_TRUE(volume_becomes("32")) << daemon.err();
    lircd.hang_up(0);
    ASSERT_TRUE(daemon.wait_for_err("tessvold: lost the connection to lircd")) << daemon.err();
    ASSERT_TRUE(daemon.wait_for_err("tessvold: connected to lircd again")) << daemon.err();
    ASSERT_TRUE(tt::wait_until([&] { return lircd.newest_open() >= 2; })) << daemon.err();

    ASSERT_TRUE(lircd.send(static_cast<size_t>(lircd.newest_open()), kVolumeUp));
    EXPECT_TRUE(volume_becomes("33")) << daemon.err();
    EXPECT_EQ(count(daemon.err(), kDropped + "the connection ended inside it\n"), 1u)
        << daemon.err();
}

}  // namespace
