// The linux backend where no board is: set-up must fail cleanly, and a handle
// that is no I2C device must fail each transfer instead of pretending.
// (The transfers and edges themselves are checked in the VM stage.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "attenuator.h"
#include "board/backend.h"
#include "board/board.h"
#include "event_loop.h"
#include "harness.h"

namespace {

class BoardLinuxTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("TESSVOLD_BOARD", "linux", 1), 0);
        ASSERT_EQ(setenv("TESSVOLD_SOCKET", dir.file("tess").c_str(), 1), 0);
        ASSERT_EQ(setenv("TESSVOLD_STATE_FILE", dir.file("davuv.conf").c_str(), 1), 0);
    }
    void TearDown() override { unsetenv("TESSVOLD_I2C_DEVICE"); }
    void use_bus(const std::string& path) {
        ASSERT_EQ(setenv("TESSVOLD_I2C_DEVICE", path.c_str(), 1), 0);
    }

    tt::ScopedTempDir dir;
};

// Each fails before any GPIO chip is looked at, so the host's stay untouched.
TEST_F(BoardLinuxTest, SetupFailsWithoutAnI2CBus) {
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
        use_bus(c.device);
        errno = 0;
        EXPECT_LT(wiringPiSetup(), 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_LT(linux_board.setup(nullptr), 0);
    }
}

TEST_F(BoardLinuxTest, InitReportsTheFailedSetupAndTouchesNothing) {
    use_bus(dir.file("i2c-9"));
    testing::internal::CaptureStderr();
    const int result = initTessvold();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "Error: Unable to setup wiringPi\n");
    EXPECT_EQ(rafd, static_cast<unsigned>(-1));
    EXPECT_FALSE(tt::file_exists(dir.file("tess")));
    EXPECT_EQ(ra_vol_get(), 31);
}

TEST_F(BoardLinuxTest, TransfersFailOnHandlesThatAreNoI2CDevice) {
    const int not_i2c = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(not_i2c, 0);
    struct {
        const char* name;
        int fd;
        int error;
    } const cases[] = {
        {"handle that failed to open", -1, EBADF},
        {"descriptor of another device", not_i2c, ENOTTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(linux_board.i2c_read(c.fd), -1);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(linux_board.i2c_write(c.fd, 0xe0), -1);
        EXPECT_EQ(errno, c.error);
    }
    close(not_i2c);
}

TEST_F(BoardLinuxTest, HandleSetupFailsOnADeviceThatIsNoBus) {
    use_bus("/dev/null");
    linux_board.setup(nullptr);  // fails, but leaves the path to try
    errno = 0;
    EXPECT_EQ(linux_board.i2c_setup(relayAddr), -1);
    EXPECT_EQ(errno, ENOTTY);
}

// Only wiringPi pin 5 (GPIO24) and its edge modes are known; anything else
// must fail rather than watch some other line.
TEST_F(BoardLinuxTest, InterruptRefusesOtherPinsAndModes) {
    struct {
        const char* name;
        int pin;
        int mode;
    } const cases[] = {
        {"other pin", 4, INT_EDGE_FALLING},
        {"negative pin", -1, INT_EDGE_FALLING},
        {"set-up-only mode", 5, 0},
        {"unknown mode", 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(linux_board.isr(c.pin, c.mode, [] {}), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
