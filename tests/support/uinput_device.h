// Input devices made through the kernel's uinput (libevdev's uinput API),
// for the tests of the daemon's knobs and volume keys. Where /dev/uinput
// cannot be used, uinput_unavailable() gives the reason for the skip.
#pragma once

#include <linux/input-event-codes.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

struct libevdev;
struct libevdev_uinput;

namespace tt {

// The reason this machine cannot make uinput devices, or nullopt.
std::optional<std::string> uinput_unavailable();

class UinputDevice {
  public:
    using Codes = std::initializer_list<std::pair<unsigned, unsigned>>;  // type, code
    // A device of that name with those codes; the kernel repeats its held
    // keys when repeat is set. ok() tells whether it was made.
    UinputDevice(const std::string& name, Codes codes, bool repeat = false);
    ~UinputDevice();
    UinputDevice(const UinputDevice&) = delete;
    UinputDevice& operator=(const UinputDevice&) = delete;

    bool ok() const { return uinput_ != nullptr; }
    const std::string& name() const { return name_; }
    const std::string& node() const { return node_; }  // /dev/input/eventN
    // One event and its SYN_REPORT.
    bool send(unsigned type, unsigned code, int value);
    bool press(unsigned key) { return send(EV_KEY, key, 1) && send(EV_KEY, key, 0); }
    // The device goes, as when unplugged; made again by replug().
    void unplug();
    bool replug();

  private:
    std::string name_;
    std::string node_;
    libevdev* device_ = nullptr;
    libevdev_uinput* uinput_ = nullptr;
};

}  // namespace tt
