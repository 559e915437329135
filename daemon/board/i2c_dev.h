// i2c-dev transfers as wiringPi makes them: one plain byte with no register
// address, through the I2C_SMBUS ioctl (SMBus receive byte and send byte),
// which also works on the kernel's i2c-stub where read(2) and write(2) do
// not.
#pragma once

#include <cstdint>

// The bus device opened and bound to the chip at address: the descriptor,
// or -1 with errno.
int open_i2c_device(const char* bus, int address);
// The chip's byte, or -1 with errno.
int smbus_receive_byte(int fd);
// 0, or -1 with errno.
int smbus_send_byte(int fd, uint8_t byte);
