// One interface, one file per implementation (board_linux.cc, board_sim.cc).
#pragma once

struct board_backend {
    // arg is what follows "sim:" in TESSVOLD_BOARD, or null for linux.
    int (*setup)(const char* arg);
    int (*i2c_setup)(int address);
    int (*i2c_read)(int fd);
    int (*i2c_write)(int fd, int data);
    int (*isr)(int pin, int mode, void (*function)());
};

extern const board_backend linux_board;
extern const board_backend sim_board;

// Starts body(fd, function) on a detached thread with every signal blocked,
// for a backend's interrupt; 0, or -1 with errno.
int start_edge_thread(void (*body)(int fd, void (*function)()), int fd, void (*function)());
