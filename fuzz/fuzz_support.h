// Helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "board/sim_board.h"

namespace fuzz {

// A private directory for the whole run; removed at exit.
inline std::string temp_dir() {
    static char dir[] = "/tmp/tessfuzz.XXXXXX";
    static const bool made = [] {
        if (mkdtemp(dir) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            const std::string command = std::string("rm -rf '") + dir + "'";
            if (std::system(command.c_str()) != 0) std::perror("rm");
        });
        return true;
    }();
    (void)made;
    return dir;
}

// The simulated board, set up; millions of relay writes, so its log goes
// nowhere.
inline SimBoard& silent_board() {
    static const std::string dir = temp_dir() + "/board";
    static SimBoard board(dir.c_str());
    static const bool ready = [] {
        mkdir(dir.c_str(), 0755);
        return symlink("/dev/null", (dir + "/relay.log").c_str()) == 0 && board.set_up();
    }();
    if (!ready) std::abort();
    return board;
}

// An argument vector from the input: words separated by zero bytes, after
// the program name. Bounded, like any real command line.
class Args {
  public:
    Args(const char* program, const uint8_t* data, size_t size) {
        words_.emplace_back(program);
        std::string word;
        for (size_t i = 0; i < size && words_.size() < kMaxWords; ++i) {
            if (data[i] == 0) {
                words_.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(data[i]));
            }
        }
        if (!word.empty() && words_.size() < kMaxWords) words_.push_back(word);
        // getopt permutes argv and option values point into it: writable
        // copies that outlive the parse.
        for (std::string& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return argv_.data(); }
    // Whether p points into one of the words (or is one of them).
    bool owns(const char* p) const {
        for (const std::string& w : words_) {
            if (p >= w.data() && p <= w.data() + w.size()) return true;
        }
        return false;
    }

  private:
    static constexpr size_t kMaxWords = 64;
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

}  // namespace fuzz
