#include "board/linux_board.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/i2c_dev.h"

namespace {

constexpr int kButtonExpander = 0x20;
constexpr int kRelayExpander = 0x21;
// wiringPi pin 5 is BCM GPIO 24, header pin 18.
constexpr char kInterruptLine[] = "GPIO24";

// True when the open chip has a line of that name; its offset goes to offset.
bool chip_has_line(int chip, const char* name, unsigned& offset) {
    gpiochip_info info{};
    if (ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) return false;
    for (unsigned i = 0; i < info.lines; ++i) {
        gpio_v2_line_info line{};
        line.offset = i;
        if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &line) != 0) continue;
        if (std::strncmp(line.name, name, sizeof line.name) == 0) {
            offset = i;
            return true;
        }
    }
    return false;
}

// Anything else at the bus path (a wrong override) is no bus either.
bool is_i2c_bus(const char* path) {
    unique_fd bus(open(path, O_RDWR | O_CLOEXEC));
    if (!bus) return false;
    unsigned long funcs = 0;
    if (ioctl(bus.get(), I2C_FUNCS, &funcs) != 0) return false;
    if ((funcs & I2C_FUNC_SMBUS_BYTE) != I2C_FUNC_SMBUS_BYTE) return errno = EOPNOTSUPP, false;
    return true;
}

}  // namespace

// Finds the interrupt line on any /dev/gpiochip*; remembers chip and offset.
bool LinuxBoard::find_line() {
    DIR* dev = opendir("/dev");
    if (dev == nullptr) return false;
    while (chip_[0] == '\0') {
        const dirent* entry = readdir(dev);
        if (entry == nullptr) break;
        if (std::strncmp(entry->d_name, "gpiochip", 8) != 0) continue;
        char path[PATH_MAX];
        const int n = std::snprintf(path, sizeof path, "/dev/%s", entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        unique_fd chip(open(path, O_RDWR | O_CLOEXEC));
        unsigned offset = 0;
        if (chip && chip_has_line(chip.get(), kInterruptLine, offset)) {
            std::memcpy(chip_, path, static_cast<size_t>(n) + 1);
            line_offset_ = offset;
        }
    }
    closedir(dev);
    return chip_[0] != '\0';
}

bool LinuxBoard::set_up() {
    chip_[0] = '\0';
    // The interrupt does not need the bus: with the line found first, a
    // daemon whose expanders are missing still takes edges and runs on.
    const bool line_found = find_line();
    if (!is_i2c_bus(bus_)) return false;
    if (!line_found) return errno = ENODEV, false;
    buttons_.reset(open_i2c_device(bus_, kButtonExpander));
    relays_.reset(open_i2c_device(bus_, kRelayExpander));
    return true;
}

int LinuxBoard::write_relays(uint8_t byte) {
    if (!relays_) return errno = EBADF, -1;
    return smbus_send_byte(relays_.get(), byte);
}

int LinuxBoard::read_buttons() {
    if (!buttons_) return errno = EBADF, -1;
    return smbus_receive_byte(buttons_.get());
}

bool LinuxBoard::watch_buttons(ButtonHandler& handler, EdgeWatch& watch) {
    if (chip_[0] == '\0') return errno = ENODEV, false;
    gpio_v2_line_request request{};
    request.offsets[0] = line_offset_;
    request.num_lines = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "tessvold");
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    unique_fd chip(open(chip_, O_RDWR | O_CLOEXEC));
    if (!chip) return false;
    if (ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0) return false;
    unique_fd line(request.fd);
    // The kernel sets close-on-exec on the line descriptor itself; make sure.
    if (fcntl(line.get(), F_SETFD, FD_CLOEXEC) != 0) return false;
    return watch.start(std::move(line), *this, handler);
}

bool LinuxBoard::read_edges(int fd, ButtonHandler& handler) {
    gpio_v2_line_event events[16];
    const ssize_t n = read(fd, events, sizeof events);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return true;
        std::perror("GPIO events");
        return false;
    }
    const auto count = static_cast<size_t>(n) / sizeof events[0];
    for (size_t i = 0; i < count; ++i) handler.on_button_edge();
    return true;
}
