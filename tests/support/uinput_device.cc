/*
 * Keeps a libevdev description of a device and makes or removes the kernel's uinput device from
 * it. The description outlives unplug(), so replug() can bring back a device with the same name
 * and codes.
 */
#include "uinput_device.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tt {

std::optional<std::string> uinput_unavailable() {
    const int fd = open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("cannot open /dev/uinput (") + std::strerror(errno) +
               "): the kernel's uinput module is not loaded here, or this user may not use it";
    }
    close(fd);
    // Either path will do: /dev/input may be missing where sysfs still shows the input class.
    if (access("/dev/input", F_OK) != 0 && access("/sys/class/input", F_OK) != 0)
        return std::string("no /dev/input: the kernel's evdev module is not loaded here");
    return std::nullopt;
}

UinputDevice::UinputDevice(const std::string& name, Codes codes, bool repeat) : name_(name) {
    device_ = libevdev_new();
    libevdev_set_name(device_, name.c_str());
    libevdev_set_id_bustype(device_, 0x06);  // BUS_VIRTUAL
    for (const auto& [type, code] : codes) libevdev_enable_event_code(device_, type, code, nullptr);
    // The input core then repeats held keys itself (250 ms, then every 33 ms).
    if (repeat) libevdev_enable_event_type(device_, EV_REP);
    // A failure here is not thrown; it leaves uinput_ null, which ok() reports.
    replug();
}

UinputDevice::~UinputDevice() {
    unplug();
    libevdev_free(device_);
}

bool UinputDevice::replug() {
    if (uinput_ != nullptr) return true;
    // With OPEN_MANAGED libevdev opens /dev/uinput itself and closes it on destroy.
    if (libevdev_uinput_create_from_device(device_, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput_) != 0) {
        uinput_ = nullptr;
        return false;
    }
    // Asked again after each replug, as the event number may change.
    const char* node = libevdev_uinput_get_devnode(uinput_);
    node_ = node != nullptr ? node : "";
    return true;
}

void UinputDevice::unplug() {
    if (uinput_ == nullptr) return;
    libevdev_uinput_destroy(uinput_);
    uinput_ = nullptr;
}

bool UinputDevice::send(unsigned type, unsigned code, int value) {
    // Readers take events as a group only at SYN_REPORT, so both writes must succeed.
    return uinput_ != nullptr && libevdev_uinput_write_event(uinput_, type, code, value) == 0 &&
           libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0) == 0;
}

}  // namespace tt
