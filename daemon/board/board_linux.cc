// The real board through the kernel's own interfaces, no wiringPi needed:
// the expanders through i2c-dev, the interrupt line through the GPIO
// character device (v2 uAPI).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/backend.h"
#include "unique_fd.h"

namespace {

constexpr char kDefaultBus[] = "/dev/i2c-1";
// wiringPi pin 5 is BCM GPIO 24; its edge modes as wiringPi numbers them.
constexpr int kInterruptPin = 5;
constexpr char kInterruptLine[] = "GPIO24";
constexpr int kEdgeFalling = 1;
constexpr int kEdgeRising = 2;
constexpr int kEdgeBoth = 3;

char bus_path[PATH_MAX];
char chip_path[PATH_MAX];
unsigned line_offset = 0;

const char* bus_device() {
    const char* path = std::getenv("TESSVOLD_I2C_DEVICE");
    return path != nullptr && path[0] != '\0' ? path : kDefaultBus;
}

bool copy_path(char (&out)[PATH_MAX], const char* from) {
    const int n = std::snprintf(out, sizeof out, "%s", from);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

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

// Finds the named line on any /dev/gpiochip*; remembers chip and offset.
bool find_line(const char* name) {
    DIR* dev = opendir("/dev");
    if (dev == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(dev);
        if (entry == nullptr) break;
        if (std::strncmp(entry->d_name, "gpiochip", 8) != 0) continue;
        char path[PATH_MAX];
        const int n = std::snprintf(path, sizeof path, "/dev/%s", entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        unique_fd chip(open(path, O_RDWR | O_CLOEXEC));
        unsigned offset = 0;
        if (chip && chip_has_line(chip.get(), name, offset)) {
            found = copy_path(chip_path, path);
            line_offset = offset;
        }
    }
    closedir(dev);
    return found;
}

int linux_setup(const char*) {
    chip_path[0] = '\0';
    // The interrupt does not need the bus: with the line found first, a
    // daemon whose expanders are missing still takes edges and runs on.
    const bool line_found = find_line(kInterruptLine);
    if (!copy_path(bus_path, bus_device())) return errno = ENAMETOOLONG, -1;
    {
        unique_fd bus(open(bus_path, O_RDWR | O_CLOEXEC));
        if (!bus) return -1;
        // Anything else at that path (a wrong override) is no bus either.
        unsigned long funcs = 0;
        if (ioctl(bus.get(), I2C_FUNCS, &funcs) != 0) return -1;
        if ((funcs & I2C_FUNC_SMBUS_BYTE) != I2C_FUNC_SMBUS_BYTE) return errno = EOPNOTSUPP, -1;
    }
    if (!line_found) return errno = ENODEV, -1;
    return 0;
}

int linux_i2c_setup(int address) {
    unique_fd bus(open(bus_path, O_RDWR | O_CLOEXEC));
    if (!bus) return -1;
    if (ioctl(bus.get(), I2C_SLAVE, static_cast<unsigned long>(address)) < 0) return -1;
    return bus.release();
}

int smbus_byte(int fd, unsigned char read_write, unsigned char command, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data request{};
    request.read_write = read_write;
    request.command = command;
    request.size = I2C_SMBUS_BYTE;
    request.data = data;
    return ioctl(fd, I2C_SMBUS, &request);
}

// SMBus receive byte: one plain byte, no register address.
int linux_i2c_read(int fd) {
    i2c_smbus_data data{};
    if (smbus_byte(fd, I2C_SMBUS_READ, 0, &data) < 0) return -1;
    return data.byte & 0xff;
}

// SMBus send byte: the byte travels as the command code.
int linux_i2c_write(int fd, int data) {
    return smbus_byte(fd, I2C_SMBUS_WRITE, static_cast<unsigned char>(data), nullptr) < 0 ? -1 : 0;
}

// One call per edge, in order, on this one thread, so calls never overlap.
void edge_thread(int line, void (*function)()) {
    gpio_v2_line_event events[16];
    for (;;) {
        const ssize_t n = read(line, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("GPIO events");
            return;
        }
        const auto count = static_cast<size_t>(n) / sizeof events[0];
        for (size_t i = 0; i < count; ++i) function();
    }
}

int linux_isr(int pin, int mode, void (*function)()) {
    if (pin != kInterruptPin || function == nullptr) return errno = EINVAL, -1;
    gpio_v2_line_request request{};
    request.offsets[0] = line_offset;
    request.num_lines = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "tessvold");
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    switch (mode) {
        case kEdgeFalling:
            request.config.flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
            break;
        case kEdgeRising:
            request.config.flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
            break;
        case kEdgeBoth:
            request.config.flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING | GPIO_V2_LINE_FLAG_EDGE_RISING;
            break;
        default:
            return errno = EINVAL, -1;
    }
    if (chip_path[0] == '\0') return errno = ENODEV, -1;
    unique_fd chip(open(chip_path, O_RDWR | O_CLOEXEC));
    if (!chip) return -1;
    if (ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0) return -1;
    unique_fd line(request.fd);
    // The kernel sets close-on-exec on the line descriptor itself; make sure.
    if (fcntl(line.get(), F_SETFD, FD_CLOEXEC) != 0) return -1;

    if (start_edge_thread(edge_thread, line.get(), function) != 0) return -1;
    line.release();  // the thread owns it for the life of the process
    return 0;
}

}  // namespace

const board_backend linux_board = {linux_setup, linux_i2c_setup, linux_i2c_read, linux_i2c_write,
                                   linux_isr};
