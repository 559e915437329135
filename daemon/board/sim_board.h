// The simulated board: everything it does is visible in one directory.
//   relay.log   one line "<ns> <bb>" per byte written to the relay expander
//   fail-setup, fail-write, fail-read, fail-isr   fault switches (exist = on)
//   isr         "<pin> <mode>" once the interrupt is registered
//   buttons     FIFO; each line is a port value in hex, one edge per line
#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <mutex>

#include "board/board.h"
#include "board/edge_watch.h"
#include "common/line_cutter.h"
#include "common/unique_fd.h"

class SimBoard final : public Board, private EdgeReader {
  public:
    // dir must outlive the board.
    explicit SimBoard(const char* dir) : dir_(dir) {}

    bool set_up() override;
    int write_relays(uint8_t byte) override;
    int read_buttons() override;
    bool watch_buttons(ButtonHandler& handler, EdgeWatch& watch) override;

  private:
    bool read_edges(int fd, ButtonHandler& handler) override;
    // The FIFO is open for writing too: an empty line ends a waiting read.
    bool can_wake() const override { return true; }
    void wake(int fd) override;
    // DIR/name into out; false when it does not fit.
    bool path(char (&out)[PATH_MAX], const char* name) const;
    bool fault_on(const char* name) const;
    // Brings the two transfer switches up to date: one read of the inotify
    // descriptor when nothing changed.
    void follow_switches();

    const char* dir_;
    bool dir_found_ = false;  // at set-up; the interrupt needs it
    // Built at set-up, so that no transfer builds a path.
    char fail_write_[PATH_MAX] = {};
    char fail_read_[PATH_MAX] = {};
    // The switches' changes in DIR, queued by the kernel before the call
    // that made them returns; closed when the watch is lost.
    unique_fd changes_;
    std::mutex switches_lock_;  // the relay and the edge thread both look
    bool write_fails_ = false;
    bool read_fails_ = false;
    bool look_always_ = true;
    unique_fd relays_;   // relay.log
    unique_fd buttons_;  // the directory itself: a handle that is open
    std::atomic<int> port_{0xff};
    LineCutter<63> lines_;  // the edge thread's lines
};
