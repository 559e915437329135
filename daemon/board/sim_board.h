// The simulated board: everything it does is visible in one directory.
//   relay.log   one line "<ns> <bb>" per byte written to the relay expander
//   fail-setup, fail-write, fail-read, fail-isr   fault switches (exist = on)
//   isr         "<pin> <mode>" once the interrupt is registered
//   buttons     FIFO; each line is a port value in hex, one edge per line
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "board/board.h"
#include "board/edge_watch.h"
#include "util/unique_fd.h"

class SimBoard final : public Board, private EdgeReader {
  public:
    explicit SimBoard(std::string dir);

    bool set_up() override;
    int write_relays(uint8_t byte) override;
    int read_buttons() override;
    std::unique_ptr<EdgeWatch> watch_buttons(ButtonHandler& handler) override;

  private:
    bool read_edges(int fd, ButtonHandler& handler) override;
    std::string path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
    bool dir_found_ = false;  // at set-up; the interrupt needs it
    // Built at set-up, so that no transfer builds a path.
    std::string fail_write_;
    std::string fail_read_;
    unique_fd relays_;   // relay.log
    unique_fd buttons_;  // the directory itself: a handle that is open
    std::atomic<int> port_{0xff};
    char line_[64] = {};  // the edge thread's partial line
    size_t used_ = 0;
};
