/*
 * Moves single bytes over SMBus: open_i2c_device binds a descriptor to one chip, and both
 * transfers then go through smbus_byte on it.
 */
#include "board/i2c_dev.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include "common/unique_fd.h"

namespace {

int smbus_byte(int fd, unsigned char read_write, unsigned char command, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data request{};
    request.read_write = read_write;
    request.command = command;
    request.size = I2C_SMBUS_BYTE;
    request.data = data;
    return ioctl(fd, I2C_SMBUS, &request);
}

}  // namespace

int open_i2c_device(const char* bus, int address) {
    unique_fd fd(open(bus, O_RDWR | O_CLOEXEC));
    if (!fd) return -1;
    // On failure unique_fd closes the bus again; on success release leaves the descriptor to the
    // caller.
    if (ioctl(fd.get(), I2C_SLAVE, static_cast<unsigned long>(address)) < 0) return -1;
    return fd.release();
}

int smbus_receive_byte(int fd) {
    i2c_smbus_data data{};
    // The byte comes back in data; a receive sends no command, so the 0 is unused.
    if (smbus_byte(fd, I2C_SMBUS_READ, 0, &data) < 0) return -1;
    return data.byte & 0xff;
}

// The byte travels as the command code.
int smbus_send_byte(int fd, uint8_t byte) {
    return smbus_byte(fd, I2C_SMBUS_WRITE, byte, nullptr) < 0 ? -1 : 0;
}
