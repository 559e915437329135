/*
 * Keeps the open input devices in step with the nodes that exist and turns their events into
 * attenuator operations. An inotify event only says that something changed: scan() then drops
 * devices that are gone and offers candidate paths to consider(), which opens a node, asks
 * wanted() and passes it to take() or leaves a note. A note holds a node's inode, ctime and error,
 * so an unchanged node is not opened again on each scan. After start(), ready() serves the inotify
 * descriptor and the devices alike.
 */
#include "input/input_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "input/input_events.h"
#include "util/program.h"

namespace {

constexpr char kNodeDir[] = "/dev/input";
constexpr char kNodePrefix[] = "event";

// Nodes made, removed, renamed, or given their owner and mode by udev
// after the kernel made them.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM;

// Events read from one device in one turn of the loop: a device that
// floods must not hold back the others or the control clients.
constexpr int kEventsPerTurn = 64;

// "/dev/input/by-id" gives "/dev/input", and "/dev" gives "/"; the root is its own parent, which
// is where the climb in watch_nearest() ends.
std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Compared down to the nanosecond, since udev may change a node within the same second in which it
// was made.
bool same_ctime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The node is on its way out (unplugged): nothing to tell the user.
bool going_away(int error) {
    return error == ENODEV || error == ENOENT || error == ENXIO;
}

const char* name_of(const libevdev* evdev) {
    const char* name = libevdev_get_name(evdev);
    return name != nullptr ? name : "";
}

}  // namespace

InputDevices::InputDevices(EventLoop& loop, Attenuator& attenuator, std::vector<InputSpec> specs)
    : loop_(loop),
      attenuator_(attenuator),
      specs_(std::move(specs)),
      missing_reported_(specs_.size(), false) {
    // Specs by name or for any device can match any event node, so the directory must be listed;
    // path specs alone need only a stat of each path.
    scans_nodes_ = std::any_of(specs_.begin(), specs_.end(),
                               [](const InputSpec& s) { return s.kind != InputSpec::Kind::path; });
}

InputDevices::~InputDevices() {
    for (Device& d : devices_) {
        // libevdev_free() does not close the descriptor; that is left to the slot's fd.
        if (d.evdev != nullptr) libevdev_free(d.evdev);
    }
}

void InputDevices::start() {
    if (specs_.empty()) return;
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_ || loop_.add(inotify_.get(), EPOLLIN, *this) != 0) {
        // The devices there now are still taken.
        std::fprintf(stderr, "%s: cannot watch for input devices that come and go: %s\n",
                     kProgramName, std::strerror(errno));
        inotify_.reset();
    } else {
        // Watches go in before the scan, so a node that appears between the two steps is still
        // announced.
        add_watches();
    }
    // Makes refused() speak up about a node only root can open: at start, no change by udev need
    // follow that would bring another try.
    starting_ = true;
    scan();
    starting_ = false;
}

void InputDevices::ready(int fd, uint32_t) {
    if (fd != inotify_.get()) {
        for (Device& d : devices_) {
            if (d.fd.get() == fd) read_events(d);
        }
        return;
    }
    // Emptied before the scan, not after: a change that comes during the scan makes the descriptor
    // readable again, while a later drain could swallow it unseen.
    drain_notifications();
    // A directory that has appeared (by-id, or /dev/input itself) is
    // watched from now on.
    add_watches();
    scan();
}

void InputDevices::add_watches() {
    watch_nearest(kNodeDir);
    for (const InputSpec& s : specs_) {
        if (s.kind == InputSpec::Kind::path) watch_nearest(parent_of(s.text));
    }
}

// A directory that is not there yet is waited for in the nearest one that
// is. Adding a watch that exists changes nothing.
void InputDevices::watch_nearest(std::string dir) {
    for (;;) {
        // With by-id missing, the watch lands on /dev/input, or on /dev if that is missing too.
        // The creation of the directory then wakes ready(), and its add_watches() gets one level
        // further down.
        if (inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask | IN_ONLYDIR) >= 0) return;
        if ((errno != ENOENT && errno != ENOTDIR) || dir == "/") return;
        dir = parent_of(dir);
    }
}

void InputDevices::drain_notifications() {
    // What changed does not matter: a scan compares with what it knows.
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so the read fails with EAGAIN once the queue is empty and
    // the loop ends. The buffer must hold at least one event with the longest name, or the read
    // would fail and leave the queue full.
    while (::read(inotify_.get(), buffer, sizeof buffer) > 0) {
    }
}

void InputDevices::scan() {
    for (Device& d : devices_) {
        struct stat st;
        // A node may have been replaced under the same name, so the device number is compared as
        // well. Dropping comes first, because it frees slots and lets consider() take the new
        // device in this same scan.
        if (d.fd && (stat(d.path.c_str(), &st) != 0 || st.st_rdev != d.rdev)) drop(d, "gone");
    }
    std::erase_if(notes_, [](const Note& n) {
        struct stat st;
        return stat(n.path.c_str(), &st) != 0 || st.st_ino != n.ino;
    });
    // Erasing shifts the entries, so the replacement order starts again from the front.
    next_note_ = 0;

    // Path specs go before the directory listing: the device is taken under the path the user
    // gave, and the listing then finds its number already open.
    for (size_t i = 0; i < specs_.size(); ++i) {
        const InputSpec& s = specs_[i];
        if (s.kind != InputSpec::Kind::path) continue;
        struct stat st;
        if (stat(s.text.c_str(), &st) == 0) {
            // Cleared while the path exists, so each later disappearance is reported once more.
            missing_reported_[i] = false;
            consider(s.text);
        } else if (!missing_reported_[i]) {
            missing_reported_[i] = true;
            std::fprintf(stderr, "%s: input %s is not there; it is taken when it appears\n",
                         kProgramName, s.text.c_str());
        }
    }
    if (!scans_nodes_) return;
    DIR* dir = opendir(kNodeDir);
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        // The size less one leaves out the terminating zero: event0 and event12 pass, mouse0 and
        // by-id do not.
        if (std::strncmp(entry->d_name, kNodePrefix, sizeof kNodePrefix - 1) != 0) continue;
        consider(std::string(kNodeDir) + "/" + entry->d_name);
    }
    closedir(dir);
}

void InputDevices::consider(const std::string& path) {
    struct stat st;
    // Checked by device number, not by path, since a link and its node are the same device and
    // must not be opened twice.
    if (stat(path.c_str(), &st) != 0 || is_open(st.st_rdev)) return;
    const Note* note = find_note(path);
    // A change of owner or mode moves the ctime, so a node refused earlier is tried again after
    // udev has set it up.
    if (note != nullptr && note->ino == st.st_ino && same_ctime(note->ctime, st.st_ctim)) return;

    // read_events() relies on O_NONBLOCK: it reads until -EAGAIN, and a blocking read would halt
    // the whole loop.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        refused(path, st, errno);
        return;
    }
    libevdev* evdev = nullptr;
    if (const int rc = libevdev_new_from_fd(fd.get(), &evdev); rc < 0) {
        refused(path, st, -rc);
        return;
    }
    bool grab = false;
    // Replaced by a path spec's own text when one matches; scan() later checks that name to see
    // whether the device is gone.
    const std::string* named_as = &path;
    if (!wanted(path, st, evdev, grab, named_as)) {
        libevdev_free(evdev);
        // Error 0 marks a node that opened well but that no spec asks for.
        set_note(path, st, 0);
        return;
    }
    take(*named_as, st, std::move(fd), evdev, grab);
}

bool InputDevices::wanted(const std::string& path, const struct stat& st, const libevdev* evdev,
                          bool& grab, const std::string*& named_as) const {
    bool want = false;
    // Goes through all specs even after a match, because a grab asked for by any matching one
    // counts: a plain "any" spec and a name spec with grab together give a grab.
    for (const InputSpec& s : specs_) {
        bool match = false;
        switch (s.kind) {
            case InputSpec::Kind::path: {
                // A link that came since its spec was looked at: the device
                // is known by the link, which goes when it is unplugged.
                struct stat target;
                match = s.text == path ||
                        (stat(s.text.c_str(), &target) == 0 && target.st_rdev == st.st_rdev);
                if (match) named_as = &s.text;
                break;
            }
            case InputSpec::Kind::name:
                match = s.text == name_of(evdev);
                break;
            case InputSpec::Kind::any:
                match = auto_takes(evdev);
                break;
        }
        if (match) {
            want = true;
            grab = grab || s.grab;
        }
    }
    return want;
}

void InputDevices::refused(const std::string& path, const struct stat& st, int error) {
    // Must be looked up before set_note() overwrites the entry; afterwards the errors would be
    // equal every time.
    const Note* note = find_note(path);
    const bool told = note != nullptr && note->ino == st.st_ino && note->error == error;
    set_note(path, st, error);
    if (told || going_away(error)) return;
    if (error == EACCES || error == EPERM) {
        // A node just made belongs to root alone until udev gives it its
        // group; the change that follows brings the next try.
        if (!starting_ && st.st_gid == 0 && (st.st_mode & 077) == 0) return;
        std::fprintf(stderr,
                     "%s: cannot open input %s: %s; add the daemon's user to the group input\n",
                     kProgramName, path.c_str(), std::strerror(error));
    } else if (error == ENOTTY || error == EINVAL) {
        std::fprintf(stderr, "%s: input %s is not an input event device\n", kProgramName,
                     path.c_str());
    } else {
        std::fprintf(stderr, "%s: cannot open input %s: %s\n", kProgramName, path.c_str(),
                     std::strerror(error));
    }
}

// Owns evdev from the call on: each early return frees it, and fd closes by itself. A slot without
// a descriptor is a free one.
void InputDevices::take(const std::string& path, const struct stat& st, unique_fd fd,
                        libevdev* evdev, bool grab) {
    const auto slot =
        std::find_if(devices_.begin(), devices_.end(), [](const Device& d) { return !d.fd; });
    if (slot == devices_.end()) {
        std::fprintf(stderr, "%s: input %s (%s) left out: %zu devices are open already\n",
                     kProgramName, path.c_str(), name_of(evdev), kMaxDevices);
        libevdev_free(evdev);
        set_note(path, st, EMFILE);
        return;
    }
    if (loop_.add(fd.get(), EPOLLIN, *this) != 0) {
        // Saved at once, since the printing and freeing below may change errno.
        const int error = errno;
        std::fprintf(stderr, "%s: cannot wait on input %s (%s): %s\n", kProgramName, path.c_str(),
                     name_of(evdev), std::strerror(error));
        libevdev_free(evdev);
        set_note(path, st, error);
        return;
    }
    std::erase_if(notes_, [&](const Note& n) { return n.path == path; });
    bool grabbed = false;
    if (grab) {
        // A failed grab is not fatal: the device is still read, but other programs go on seeing
        // its events too.
        if (const int rc = libevdev_grab(evdev, LIBEVDEV_GRAB); rc < 0) {
            std::fprintf(stderr, "%s: cannot grab input %s (%s): %s\n", kProgramName, path.c_str(),
                         name_of(evdev), std::strerror(-rc));
        } else {
            grabbed = true;
        }
    }
    // Moving the owner keeps the descriptor's number, so the registration made with the loop above
    // stays valid.
    slot->fd = std::move(fd);
    slot->evdev = evdev;
    slot->rdev = st.st_rdev;
    slot->path = path;
    slot->lost_reported = false;
    std::fprintf(stderr, "%s: input %s (%s) taken%s\n", kProgramName, path.c_str(), name_of(evdev),
                 grabbed ? " and grabbed" : "");
}

void InputDevices::drop(Device& device, const char* why) {
    // Printed first, because the name belongs to evdev, which is freed below. The loop likewise
    // has to let go of the descriptor while it is still open.
    std::fprintf(stderr, "%s: input %s (%s) %s\n", kProgramName, device.path.c_str(),
                 name_of(device.evdev), why);
    loop_.remove(device.fd.get());
    libevdev_free(device.evdev);
    device.evdev = nullptr;
    // Closing ends a grab as well and makes the slot free for take().
    device.fd.reset();
    device.rdev = 0;
}

void InputDevices::read_events(Device& device) {
    for (int n = 0; n < kEventsPerTurn; ++n) {
        input_event ev;
        int rc = libevdev_next_event(device.evdev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
            act_on(attenuator_, map_input_event(ev.type, ev.code, ev.value));
        } else if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            // The kernel's buffer overflowed. What libevdev hands out now is
            // the state the device ended in, not presses: not acted on.
            if (!device.lost_reported) {
                device.lost_reported = true;
                std::fprintf(stderr, "%s: input %s (%s): events were lost\n", kProgramName,
                             device.path.c_str(), name_of(device.evdev));
            }
            // The whole resynchronisation counts as one of the turn's events. It ends with
            // -EAGAIN; a real error shows up again at the next normal read.
            do {
                rc = libevdev_next_event(device.evdev, LIBEVDEV_READ_FLAG_SYNC, &ev);
            } while (rc == LIBEVDEV_READ_STATUS_SYNC);
        } else if (rc == -EAGAIN) {
            return;
        } else {
            // An unplugged device gives -ENODEV here. Left in the loop, its descriptor would wake
            // it without end.
            drop(device, "gone");
            return;
        }
    }
}

// The pointer holds only until notes_ is next changed.
InputDevices::Note* InputDevices::find_note(const std::string& path) {
    const auto it =
        std::find_if(notes_.begin(), notes_.end(), [&](const Note& n) { return n.path == path; });
    return it != notes_.end() ? &*it : nullptr;
}

void InputDevices::set_note(const std::string& path, const struct stat& st, int error) {
    Note* note = find_note(path);
    if (note == nullptr) {
        if (notes_.size() < kMaxNotes) {
            note = &notes_.emplace_back();
        } else {
            // When the list is full the entries are overwritten in turn; a node that loses its
            // note is merely opened and judged afresh at the next scan.
            note = &notes_[next_note_];
            next_note_ = (next_note_ + 1) % kMaxNotes;
        }
        note->path = path;
    }
    note->ino = st.st_ino;
    note->ctime = st.st_ctim;
    note->error = error;
}

bool InputDevices::is_open(dev_t rdev) const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const Device& d) { return d.fd && d.rdev == rdev; });
}
