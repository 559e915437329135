#include "core/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"
#include "core/relay_byte.h"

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

// A name beside target that no other save uses, whichever process or
// thread makes it: target.<pid>.<n>.new.
bool temporary_name(char (&temp)[PATH_MAX], const char* target) {
    static std::atomic<unsigned> saves{0};
    const int n = std::snprintf(temp, sizeof temp, "%s.%ld.%u.new", target,
                                static_cast<long>(getpid()), saves++);
    return n > 0 && n < static_cast<int>(sizeof temp);
}

// The directory of target, for the temporary file and the rename's fsync.
void directory_of(char (&dir)[PATH_MAX], const char* target) {
    std::strcpy(dir, target);
    char* slash = std::strrchr(dir, '/');
    if (slash == dir) {
        dir[1] = '\0';
    } else if (slash != nullptr) {
        *slash = '\0';
    } else {
        std::strcpy(dir, ".");
    }
}

// The temporary file, without a name while it is written where the file
// system allows (so a save cut short leaves nothing behind), named temp.
unique_fd open_temporary(const char* dir, const char* temp, mode_t mode, bool& anonymous) {
    // Naming it later goes through /proc, which a chroot may lack.
    static const bool nameable = access("/proc/self/fd", X_OK) == 0;
    anonymous = nameable;
    if (anonymous) {
        unique_fd fd(open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    anonymous = false;
    return unique_fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

// name is target's name followed by a temporary file's ".<pid>.<n>.new".
bool is_temporary_of(const char* name, const char* target_name) {
    const size_t length = std::strlen(target_name);
    if (std::strncmp(name, target_name, length) != 0) return false;
    const char* p = name + length;
    for (int number = 0; number < 2; ++number) {
        if (*p++ != '.' || *p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') ++p;
    }
    return std::strcmp(p, ".new") == 0;
}

// Gives the anonymous file its name, through /proc (linkat with
// AT_EMPTY_PATH needs a privilege).
bool name_temporary(int fd, const char* temp) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0;
}

// The new text goes to a temporary file beside the old one, which is then
// renamed over it: a crash leaves the old step or the new one, never a
// partial file. not_here: no temporary file with the old file's owner
// could be made (a directory we may not write), nothing was changed.
replace_result replace_atomically(const char* target, const char* text, const struct stat* old) {
    char temp[PATH_MAX];
    char dir[PATH_MAX];
    if (!temporary_name(temp, target)) return replace_result::failed;
    directory_of(dir, target);
    bool anonymous;
    unique_fd fd = open_temporary(dir, temp, old ? 0600 : 0666, anonymous);
    if (!fd) return errno == ENOENT ? replace_result::failed : replace_result::not_here;
    // Locked while its save runs: a named one nobody holds locked is what a
    // kill left behind.
    flock(fd.get(), LOCK_EX);
    auto give_up = [&](replace_result result) {
        if (!anonymous) unlink(temp);
        return result;
    };

    // The file keeps its owner and mode: a daemon's umask and user must not
    // open a private file, or take it away from the user it belongs to.
    if (old != nullptr) {
        struct stat made;
        const bool owner_kept = fstat(fd.get(), &made) == 0 &&
                                ((made.st_uid == old->st_uid && made.st_gid == old->st_gid) ||
                                 fchown(fd.get(), old->st_uid, old->st_gid) == 0);
        if (!owner_kept || fchmod(fd.get(), old->st_mode & 07777) != 0) {
            return give_up(replace_result::not_here);
        }
    }

    if (!write_and_sync(fd.get(), text, std::strlen(text))) return give_up(replace_result::failed);
    if (anonymous && !name_temporary(fd.get(), temp)) return replace_result::failed;
    anonymous = false;  // named from here on
    if (rename(temp, target) != 0) return give_up(replace_result::failed);
    fd.reset();

    // The rename itself must reach the disk too.
    unique_fd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd) fsync(dirfd.get());
    return replace_result::replaced;
}

// Truncates and writes the file itself, once it is known to be a regular
// file. A cut in between leaves it empty, which reads as step 0, the
// quietest.
bool write_in_place(const char* target, const char* text) {
    unique_fd fd(open(target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) == 0 &&
           write_and_sync(fd.get(), text, std::strlen(text)) && close(fd.release()) == 0;
}

}  // namespace

// What stands at the path decides how a save is made; only a regular file
// (or one a symbolic link points to) is ever replaced or rewritten.
StateFile::Saved StateFile::store(const char* text) const {
    struct stat entry;
    if (lstat(path_, &entry) != 0) {
        if (errno != ENOENT) return Saved::failed;
        return replace_atomically(path_, text, nullptr) == replace_result::replaced ? Saved::yes
                                                                                    : Saved::failed;
    }
    // Writing through a symbolic link must keep the link.
    char target[PATH_MAX];
    if (realpath(path_, target) == nullptr) {
        return errno == ENOENT || errno == ENOTDIR ? Saved::not_regular : Saved::failed;
    }
    struct stat old;
    if (stat(target, &old) != 0) return Saved::failed;
    if (!S_ISREG(old.st_mode)) return Saved::not_regular;
    if (access(target, W_OK) != 0)
        return Saved::failed;  // a write-protected state file stays as it is

    // Further names of the file would keep the old text after a rename.
    if (old.st_nlink > 1) return write_in_place(target, text) ? Saved::yes : Saved::failed;
    switch (replace_atomically(target, text, &old)) {
        case replace_result::replaced:
            return Saved::yes;
        case replace_result::not_here:
            return write_in_place(target, text) ? Saved::yes : Saved::failed;
        case replace_result::failed:
            break;
    }
    return Saved::failed;
}

void StateFile::remove_leftovers() const {
    // Where a save would put them: beside the file a link points to.
    char target[PATH_MAX];
    if (realpath(path_, target) == nullptr) {
        if (std::strlen(path_) >= sizeof target) return;
        std::strcpy(target, path_);
    }
    char dir[PATH_MAX];
    directory_of(dir, target);
    const char* slash = std::strrchr(target, '/');
    const char* target_name = slash != nullptr ? slash + 1 : target;
    DIR* d = opendir(dir);
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        // Only a regular file is opened: a device might act on it.
        struct stat first;
        if (!is_temporary_of(e->d_name, target_name) ||
            fstatat(dirfd(d), e->d_name, &first, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(first.st_mode)) {
            continue;
        }
        unique_fd fd(openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (!fd || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;  // not ours to read, or a save is using it
        }
        // Unless its save renamed it over the file meanwhile.
        struct stat named;
        if (fstatat(dirfd(d), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            unlinkat(dirfd(d), e->d_name, 0);
        }
    }
    closedir(d);
}

int StateFile::load_step() const {
    // Never blocks, whatever stands there (a FIFO waits for no writer).
    unique_fd fd(open(path_, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "Cannot retrive Volume: %s: %s\n", path_, std::strerror(EISDIR));
        return kStartStep;
    }
    FILE* file = fd ? fdopen(fd.get(), "r") : nullptr;
    if (file == nullptr) {
        std::fputs("Cannot retrive Volume\n", stderr);
        return kStartStep;
    }
    fd.release();
    // Wide enough that no hex number wraps into 0..63: 100000028 is above
    // 3f, as its digits say.
    unsigned long long step = 0;
    if (std::fscanf(file, "%llx", &step) != 1) step = 0;
    std::fclose(file);
    return step > static_cast<unsigned>(kMaxStep) ? kStartStep : static_cast<int>(step);
}

void StateFile::store_step(int step) const {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(step));
    switch (store(text)) {
        case Saved::yes:
            refusal_reported_ = false;
            break;
        case Saved::failed:
            std::fputs("Cannot save Volume\n", stderr);
            break;
        case Saved::not_regular:
            if (!refusal_reported_.exchange(true)) {
                std::fprintf(
                    stderr, "Cannot save Volume: %s is not a regular file; left as it is\n", path_);
            }
            break;
    }
}
