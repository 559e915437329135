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
#include "common/unique_fd.h"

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

// What became of an atomic replacement.
enum class replace_result { replaced, not_here, failed };

// The new text goes to a temporary file beside the old one, which is then
// renamed over it: a crash leaves the old step or the new one, never a
// partial file. not_here: no temporary file with the old file's owner
// could be made (a directory we may not write), nothing was changed.
replace_result replace_atomically(const char* target, const char* text, const struct stat* old) {
    // One fixed name, so a save cut short by a power cut leaves no litter
    // that piles up; whatever stands there is such a leftover (unlinked, a
    // planted link is never followed).
    char temp[PATH_MAX];
    if (std::snprintf(temp, sizeof temp, "%s.new", target) >= static_cast<int>(sizeof temp)) {
        return replace_result::failed;
    }
    unlink(temp);
    unique_fd fd(
        open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, old ? 0600 : 0666));
    if (!fd) return replace_result::not_here;

    // The file keeps its owner and mode: a daemon's umask and user must not
    // open a private file, or take it away from the user it belongs to.
    if (old != nullptr) {
        struct stat made;
        const bool owner_kept = fstat(fd.get(), &made) == 0 &&
                                ((made.st_uid == old->st_uid && made.st_gid == old->st_gid) ||
                                 fchown(fd.get(), old->st_uid, old->st_gid) == 0);
        if (!owner_kept || fchmod(fd.get(), old->st_mode & 07777) != 0) {
            unlink(temp);
            return replace_result::not_here;
        }
    }

    if (!write_and_sync(fd.get(), text, std::strlen(text)) || close(fd.release()) != 0 ||
        rename(temp, target) != 0) {
        unlink(temp);
        return replace_result::failed;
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
    return replace_result::replaced;
}

// Truncates and writes the file itself. A cut in between leaves it empty,
// which reads as step 0, the quietest.
bool write_in_place(const char* target, const char* text) {
    unique_fd fd(open(target, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    return fd && write_and_sync(fd.get(), text, std::strlen(text)) && close(fd.release()) == 0;
}

bool store(const char* path, const char* text) {
    // Writing through a symbolic link must keep the link.
    char target[PATH_MAX];
    if (realpath(path, target) == nullptr) {
        if (errno != ENOENT || std::strlen(path) >= sizeof target) return false;
        std::strcpy(target, path);
    }
    struct stat old;
    if (stat(target, &old) != 0) {
        return errno == ENOENT &&
               replace_atomically(target, text, nullptr) == replace_result::replaced;
    }
    if (access(target, W_OK) != 0) return false;  // a write-protected state file stays as it is

    // Further names of the file would keep the old text after a rename.
    const bool regular = S_ISREG(old.st_mode);
    if (regular && old.st_nlink > 1) return write_in_place(target, text);
    switch (replace_atomically(target, text, &old)) {
        case replace_result::replaced:
            return true;
        case replace_result::not_here:
            return regular && write_in_place(target, text);
        case replace_result::failed:
            break;
    }
    return false;
}

}  // namespace

int StateFile::load_step() const {
    FILE* file = std::fopen(path_, "re");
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
    if (!store(path_, text)) std::fputs("Cannot save Volume\n", stderr);
}
