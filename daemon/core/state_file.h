// The state file: the volume step in lower-case hex, no prefix, no line end.
#pragma once

#include <atomic>

class StateFile {
  public:
    // path must outlive the state file.
    explicit StateFile(const char* path) : path_(path) {}
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // The stored step; 31 when the file cannot be opened ("Cannot retrive
    // Volume") or is a directory (reported with the path), or holds a
    // number above 63; 0 when it holds no number. Never blocks: a FIFO
    // there reads as empty.
    int load_step() const;

    // Removes the temporary files of saves a kill cut short, left beside
    // the file; one a save is still using stays.
    void remove_leftovers() const;

    // Stores step. Where the directory can be written, the file is replaced
    // atomically (a temporary file of this save's own beside it, flushed,
    // renamed over it) and the new file gets the old one's owner and mode.
    // Where it cannot, or the file has further hard links, the file is
    // rewritten in place with one write and flushed. Only a regular file,
    // or the one a symbolic link points to, is ever replaced or rewritten:
    // anything else (a device such as /dev/null, a FIFO, a directory, a
    // link to nowhere) is left as it is and reported once. "Cannot save
    // Volume" when the file cannot be written at all; the old file is then
    // left as it was. Safe to call from any thread.
    void store_step(int step) const;

  private:
    enum class Saved { yes, failed, not_regular };
    Saved store(const char* text) const;

    const char* path_;
    mutable std::atomic<bool> refusal_reported_{false};
};
