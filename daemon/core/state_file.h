// The state file: the volume step in lower-case hex, no prefix, no line end.
#pragma once

class StateFile {
  public:
    // path must outlive the state file.
    explicit StateFile(const char* path) : path_(path) {}

    // The stored step; 31 when the file cannot be opened ("Cannot retrive
    // Volume") or holds a number above 63; 0 when it holds no number.
    int load_step() const;

    // Stores step. Where the directory can be written, the file is replaced
    // atomically (a temporary file beside it, flushed, renamed over it) and
    // the new file gets the old one's owner and mode. Where it cannot, or
    // the file has further hard links, the file is rewritten in place with
    // one write and flushed. "Cannot save Volume" when the file cannot be
    // written at all; the old file is then left as it was. Safe to call
    // from any thread.
    void store_step(int step) const;

    const char* path() const { return path_; }

  private:
    const char* path_;
};
