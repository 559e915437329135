#include "core/state_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/relay_byte.h"
#include "util/unique_fd.h"

namespace {

// Writes all of text to fd and flushes it to disk.
bool write_and_sync(int fd, const char* text, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

// The new text goes to a temporary file beside the old one, which is then
// renamed over it: a crash leaves the old step or the new one, never a
// partial file.
bool replace_atomically(const char* path, const char* text) {
    // Writing through a symbolic link must keep the link.
    char target[PATH_MAX];
    if (realpath(path, target) == nullptr) {
        if (errno != ENOENT || std::strlen(path) >= sizeof target) return false;
        std::strcpy(target, path);
    } else if (access(target, W_OK) != 0) {
        return false;  // a write-protected state file stays as it is
    }

    // One fixed name, so a save cut short by a power cut leaves no litter
    // that piles up; whatever stands there is such a leftover (unlinked, a
    // planted link is never followed).
    char temp[PATH_MAX];
    if (std::snprintf(temp, sizeof temp, "%s.new", target) >= static_cast<int>(sizeof temp)) {
        return false;
    }
    unlink(temp);
    unique_fd fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return false;
    if (!write_and_sync(fd.get(), text, std::strlen(text)) || close(fd.release()) != 0 ||
        rename(temp, target) != 0) {
        unlink(temp);
        return false;
    }

    // The rename itself must reach the disk too.
    char dir[PATH_MAX];
    std::strcpy(dir, target);
    char* slash = std::strrchr(dir, '/');
    if (slash == dir) {
        dir[1] = '\0';
    } else if (slash != nullptr) {
        *slash = '\0';
    } else {
        std::strcpy(dir, ".");
    }
    unique_fd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd) fsync(dirfd.get());
    return true;
}

}  // namespace

int StateFile::load_step() const {
    FILE* file = std::fopen(path_.c_str(), "re");
    if (file == nullptr) {
        std::fputs("Cannot retrive Volume\n", stderr);
        return kStartStep;
    }
    unsigned int step = 0;
    if (std::fscanf(file, "%x", &step) != 1) step = 0;
    std::fclose(file);
    return step > static_cast<unsigned>(kMaxStep) ? kStartStep : static_cast<int>(step);
}

void StateFile::store_step(int step) const {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(step));
    if (!replace_atomically(path_.c_str(), text)) std::fputs("Cannot save Volume\n", stderr);
}
