// The linux backend where no board is: set-up must fail cleanly, and a
// device that is no I2C bus must fail each transfer instead of pretending.
// (The transfers and edges themselves are checked in the VM stage.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "board/edge_watch.h"
#include "board/i2c_dev.h"
#include "board/linux_board.h"
#include "harness.h"

namespace {

class LinuxBoardTest : public testing::Test {
  protected:
    tt::ScopedTempDir dir;
};

TEST_F(LinuxBoardTest, SetupFailsWithoutAnI2CBus) {
    tt::write_file(dir.file("plain-file"), "");
    struct {
        const char* name;
        std::string device;
        int error;
    } const cases[] = {
        {"missing device", dir.file("i2c-9"), ENOENT},
        {"directory", dir.path(), EISDIR},
        {"regular file", dir.file("plain-file"), ENOTTY},
        {"character device that is no bus", "/dev/null", ENOTTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinuxBoard board(c.device.c_str());
        errno = 0;
        EXPECT_FALSE(board.set_up());
        EXPECT_EQ(errno, c.error);
        // Nothing opened: every transfer fails.
        EXPECT_EQ(board.write_relays(0xe0), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(board.read_buttons(), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST_F(LinuxBoardTest, TransfersFailOnDescriptorsThatAreNoI2CDevice) {
    const int not_i2c = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(not_i2c, 0);
    struct {
        const char* name;
        int fd;
        int error;
    } const cases[] = {
        {"no descriptor", -1, EBADF},
        {"descriptor of another device", not_i2c, ENOTTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(smbus_receive_byte(c.fd), -1);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(smbus_send_byte(c.fd, 0xe0), -1);
        EXPECT_EQ(errno, c.error);
    }
    close(not_i2c);
}

TEST_F(LinuxBoardTest, ChipSetupFailsOnADeviceThatIsNoBus) {
    errno = 0;
    EXPECT_EQ(open_i2c_device("/dev/null", 0x21), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(open_i2c_device(dir.file("i2c-9").c_str(), 0x21), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Without the GPIO line the interrupt cannot be had; nothing is requested.
TEST_F(LinuxBoardTest, NoInterruptWithoutTheLine) {
    const std::string bus = dir.file("i2c-9");
    LinuxBoard board(bus.c_str());
    struct : ButtonHandler {
        void on_button_edge() override {}
    } handler;
    EdgeWatch watch;
    errno = 0;
    EXPECT_FALSE(board.watch_buttons(handler, watch));
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(watch.running());
}

}  // namespace
