// Kernel input devices (knobs, the kernel's IR decoder, USB and Bluetooth
// volume keys) read through libevdev in the event loop: every device a
// descriptor in the loop's wait, and one inotify descriptor for the
// directories where devices come and go, so an idle daemon sleeps. Each
// device taken, gone or refused is reported once on standard error.
#pragma once

#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "input/input_spec.h"
#include "loop/event_loop.h"

struct libevdev;
class Attenuator;

class InputDevices final : public EventSource {
  public:
    InputDevices(EventLoop& loop, Attenuator& attenuator, std::vector<InputSpec> specs);
    ~InputDevices();
    InputDevices(const InputDevices&) = delete;
    InputDevices& operator=(const InputDevices&) = delete;

    // Takes the devices the specs name that are there now and starts
    // watching for the others. Nothing without specs.
    void start();

    void ready(int fd, uint32_t events) override;

  private:
    struct Device {
        unique_fd fd;
        libevdev* evdev = nullptr;
        dev_t rdev = 0;
        std::string path;  // as it was opened: the configured link or the node
        bool lost_reported = false;
    };
    // A node looked at and not taken (not wanted, or refused), so that it
    // is neither opened nor reported again until it changes.
    struct Note {
        std::string path;
        ino_t ino = 0;
        timespec ctime{};
        int error = 0;  // 0: not wanted
    };

    void add_watches();
    void watch_nearest(std::string dir);
    void drain_notifications();
    void scan();
    void consider(const std::string& path);
    // Whether an entry names the device, whether one asks for a grab, and the
    // path it is known by (a path entry's, when one names it).
    bool wanted(const std::string& path, const struct stat& st, const libevdev* evdev, bool& grab,
                const std::string*& named_as) const;
    void refused(const std::string& path, const struct stat& st, int error);
    void take(const std::string& path, const struct stat& st, unique_fd fd, libevdev* evdev,
              bool grab);
    void drop(Device& device, const char* why);
    void read_events(Device& device);
    Note* find_note(const std::string& path);
    void set_note(const std::string& path, const struct stat& st, int error);
    bool is_open(dev_t rdev) const;

    static constexpr size_t kMaxDevices = 16;
    static constexpr size_t kMaxNotes = 64;

    EventLoop& loop_;
    Attenuator& attenuator_;
    std::vector<InputSpec> specs_;
    std::vector<bool> missing_reported_;  // by entry, for paths
    bool scans_nodes_ = false;            // a name: or auto entry
    bool starting_ = false;
    unique_fd inotify_;
    std::array<Device, kMaxDevices> devices_;
    std::vector<Note> notes_;
    size_t next_note_ = 0;  // the one replaced when all are taken
};
