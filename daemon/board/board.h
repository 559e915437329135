// The board as the daemon sees it: five calls shaped like wiringPi's, with
// the same arguments and result conventions (negative on failure).
// TESSVOLD_BOARD picks the backend at wiringPiSetup time: "linux" (the
// default: i2c-dev and the GPIO character device) or "sim:DIR".
#pragma once

int wiringPiSetup();
int wiringPiI2CSetup(int devId);
int wiringPiI2CRead(int fd);
int wiringPiI2CWrite(int fd, int data);
// mode 1 is the falling edge, the only one the daemon uses.
int wiringPiISR(int pin, int mode, void (*function)());

constexpr int INT_EDGE_FALLING = 1;
