// Knobs and volume keys from the kernel's input devices (TESSVOLD_INPUT),
// made here through uinput, and the kernel's own IR decoder through
// rc-loopback: the daemon acts on their events as on the remote's keys,
// and the simulated board's relay log shows every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/lirc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "relay_cases.h"
#include "uinput_device.h"

namespace {

// The bytes that show a step: the pre-step 0x3f before steps 31, 32, 47
// and 48 with sound on.
std::vector<uint8_t> bytes_of(int step, bool muted) {
    if (muted) return {static_cast<uint8_t>(0xbf - step)};
    const uint8_t byte = static_cast<uint8_t>(0xff - step);
    if (step == 31 || step == 32 || step == 47 || step == 48) return {0x3f, byte};
    return {byte};
}

std::vector<uint8_t> bytes_of_steps(const std::vector<int>& steps) {
    std::vector<uint8_t> bytes;
    for (const int s : steps) {
        const std::vector<uint8_t> b = bytes_of(s, false);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

std::string state_text(int step) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", step);
    return text;
}

// The daemon's descriptors of input device nodes.
size_t input_descriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = readdir(d)) {
        char target[256] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "/dev/input/", 11) == 0)
            ++count;
    }
    closedir(d);
    return count;
}

class InputDevicesTest : public testing::Test {
  protected:
    void SetUp() override {
        if (const std::optional<std::string> why = tt::uinput_unavailable()) GTEST_SKIP() << *why;
    }

    // Names no other test's device has, so that tests may run side by side.
    std::string unique(const std::string& what) const {
        return "tessvol " + what + " " + std::to_string(getpid());
    }

    // The daemon at step, without LIRC, reading inputs; what it has written
    // so far is skipped by new_bytes().
    void start(tt::Daemon& d, const std::string& inputs, int step) {
        d.env.push_back({"TESSVOLD_INPUT", inputs});
        tt::write_file(d.state_path(), state_text(step));
        d.start({"-l"});
        ASSERT_TRUE(d.wait_ready()) << d.err();
        seen_ = d.board().relay_bytes().size();
    }

    static bool taken(const tt::Daemon& d, const tt::UinputDevice& device) {
        return d.wait_for_err("(" + device.name() + ") taken");
    }

    // Waits for count more bytes and gives those that came since the last
    // call.
    std::vector<uint8_t> new_bytes(tt::Daemon& d, size_t count) {
        EXPECT_TRUE(d.board().wait_for_relay_writes(seen_ + count)) << d.err();
        std::vector<uint8_t> bytes = d.board().relay_bytes();
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(seen_));
        seen_ += bytes.size();
        return bytes;
    }

    size_t seen_ = 0;
};

TEST_F(InputDevicesTest, KeysActAsTheRemotesKeysDo) {
    tt::UinputDevice keys(unique("keys"), {{EV_KEY, KEY_VOLUMEUP},
                                           {EV_KEY, KEY_VOLUMEDOWN},
                                           {EV_KEY, KEY_MUTE},
                                           {EV_KEY, KEY_PLAYPAUSE}});
    ASSERT_TRUE(keys.ok());
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    start(d, "name:" + keys.name(), 30);
    ASSERT_TRUE(taken(d, keys)) << d.err();
    tt::Watcher watcher(d.socket_path());
    ASSERT_EQ(watcher.next(), "30 0");

    // Each press waits for its byte: the order of the writes is the test.
    struct Press {
        unsigned key;
        std::vector<uint8_t> bytes;
        const char* status;
    } const presses[] = {
        {KEY_VOLUMEUP, bytes_of(31, false), "31 0"},
        {KEY_VOLUMEDOWN, bytes_of(30, false), "30 0"},
        {KEY_MUTE, bytes_of(30, true), "30 1"},
        // A step while muted un-mutes, as the remote's key does.
        {KEY_VOLUMEUP, bytes_of(31, false), "31 0"},
        {KEY_MUTE, bytes_of(31, true), "31 1"},
        {KEY_MUTE, bytes_of(31, false), "31 0"},
    };
    for (const Press& p : presses) {
        SCOPED_TRACE(p.status);
        ASSERT_TRUE(keys.press(p.key));
        EXPECT_EQ(tt::hex(new_bytes(d, p.bytes.size())), tt::hex(p.bytes));
        EXPECT_EQ(watcher.until(p.status).back(), p.status);
    }
    // Another key does nothing; the next step shows it was read before.
    ASSERT_TRUE(keys.press(KEY_PLAYPAUSE));
    ASSERT_TRUE(keys.press(KEY_VOLUMEDOWN));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(30, false)));
    EXPECT_EQ(tt::request(d.socket_path(), "GET_STATUS"), "30 0");

    d.signal(SIGTERM);
    const tt::ProcessResult r = d.wait_exit();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(tt::read_file(d.state_path()), "1e");
    EXPECT_EQ(tt::count_occurrences(r.err, " taken"), 1u) << r.err;
}

// The kernel repeats a held key (value 2): each repeat is a step, and
// nothing follows the release.
TEST_F(InputDevicesTest, HeldKeyKeepsSteppingUntilReleased) {
    tt::UinputDevice keys(unique("held"), {{EV_KEY, KEY_VOLUMEUP}, {EV_KEY, KEY_MUTE}}, true);
    ASSERT_TRUE(keys.ok());
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    start(d, "name:" + keys.name(), 0);
    ASSERT_TRUE(taken(d, keys)) << d.err();

    ASSERT_TRUE(keys.send(EV_KEY, KEY_VOLUMEUP, 1));
    // The press and four repeats at least.
    ASSERT_TRUE(d.board().wait_for_relay_writes(seen_ + 5)) << d.err();
    ASSERT_TRUE(keys.send(EV_KEY, KEY_VOLUMEUP, 0));
    // The mute press comes after the release: its byte ends the run.
    ASSERT_TRUE(keys.press(KEY_MUTE));
    ASSERT_TRUE(tt::wait_until([&] {
        const std::vector<uint8_t> b = d.board().relay_bytes();
        return !b.empty() && (b.back() & 0x40) == 0;
    })) << d.err();

    std::vector<uint8_t> bytes = new_bytes(d, 0);
    int step = 0;
    std::vector<int> steps;
    while (step < 63) {
        const std::vector<uint8_t> next = bytes_of(step + 1, false);
        if (bytes.size() < next.size() + 1 || !std::equal(next.begin(), next.end(), bytes.begin()))
            break;
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(next.size()));
        steps.push_back(++step);
    }
    EXPECT_GE(step, 5);
    EXPECT_EQ(tt::hex(bytes), tt::hex(bytes_of(step, true))) << "after steps up to " << step;
    EXPECT_EQ(tt::request(d.socket_path(), "GET_STATUS"), std::to_string(step) + " 1");
}

// A USB dial by its name and a rotary encoder (REL_X) by a link, as
// /dev/input/by-id and by-path have them: one step per detent, in the
// direction turned, sound on.
TEST_F(InputDevicesTest, KnobsStepOncePerDetent) {
    tt::UinputDevice dial(unique("dial"), {{EV_REL, REL_DIAL}});
    tt::UinputDevice encoder(unique("encoder"), {{EV_REL, REL_X}});
    ASSERT_TRUE(dial.ok() && encoder.ok());
    tt::ScopedTempDir dir;
    ASSERT_EQ(mkdir(dir.file("by-path").c_str(), 0755), 0);
    const std::string link = dir.file("by-path/platform-rotary@11-event");
    ASSERT_EQ(symlink(encoder.node().c_str(), link.c_str()), 0);
    tt::Daemon d(dir);
    start(d, "name:" + dial.name() + "," + link, 20);
    ASSERT_TRUE(taken(d, dial)) << d.err();
    ASSERT_TRUE(taken(d, encoder)) << d.err();
    EXPECT_TRUE(d.wait_for_err("input " + link + " (" + encoder.name() + ") taken")) << d.err();

    for (const int detents : {1, 1, -1, 3}) ASSERT_TRUE(dial.send(EV_REL, REL_DIAL, detents));
    EXPECT_EQ(tt::hex(new_bytes(d, 6)), tt::hex(bytes_of_steps({21, 22, 21, 22, 23, 24})));
    ASSERT_TRUE(encoder.send(EV_REL, REL_X, -2));
    ASSERT_TRUE(encoder.send(EV_REL, REL_X, 1));
    EXPECT_EQ(tt::hex(new_bytes(d, 3)), tt::hex(bytes_of_steps({23, 22, 23})));

    // Muted by a client, a detent un-mutes.
    EXPECT_EQ(tt::request(d.socket_path(), "SET_MUTE=1"), "SUCCESS");
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(23, true)));
    ASSERT_TRUE(encoder.send(EV_REL, REL_X, -1));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(22, false)));
    // At the end of the range a detent writes nothing.
    EXPECT_EQ(tt::request(d.socket_path(), "SET_VOLUME=63"), "SUCCESS");
    new_bytes(d, 1);
    ASSERT_TRUE(dial.send(EV_REL, REL_DIAL, 5));
    ASSERT_TRUE(dial.send(EV_REL, REL_DIAL, -1));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(62, false)));
    // The saver stores a knob's step as any other once the turning stops.
    EXPECT_TRUE(tt::wait_until([&] { return tt::read_file(d.state_path()) == "3e"; }))
        << tt::read_file(d.state_path());
}

// The volume limit holds for a knob as for every input.
TEST_F(InputDevicesTest, KnobStopsAtTheLimit) {
    tt::UinputDevice dial(unique("limited"), {{EV_REL, REL_DIAL}});
    ASSERT_TRUE(dial.ok());
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    d.env.push_back({"TESSVOLD_MAX_STEP", "12"});
    start(d, "name:" + dial.name(), 10);
    ASSERT_TRUE(taken(d, dial)) << d.err();
    ASSERT_TRUE(dial.send(EV_REL, REL_DIAL, 5));
    ASSERT_TRUE(dial.send(EV_REL, REL_DIAL, -1));
    EXPECT_EQ(tt::hex(new_bytes(d, 3)), tt::hex(bytes_of_steps({11, 12, 11})));
    EXPECT_EQ(tt::request(d.socket_path(), "GET_STATUS"), "11 0");
}

// A device unplugged is reported once and its descriptor closed; plugged
// in again it is taken again, and one named before it was there is taken
// when it comes, also behind a link whose directory comes later.
TEST_F(InputDevicesTest, DevicesThatComeAndGo) {
    tt::UinputDevice knob(unique("knob"), {{EV_REL, REL_DIAL}});
    ASSERT_TRUE(knob.ok());
    tt::ScopedTempDir dir;
    // Links of their own, where nothing but the test changes anything.
    tt::ScopedTempDir links;
    const std::string late_link = links.file("by-id/usb-late-knob-event-if00");
    const std::string late_name = unique("late");
    tt::Daemon d(dir);
    start(d, "name:" + knob.name() + ",name:" + late_name + "," + late_link, 10);
    ASSERT_TRUE(taken(d, knob)) << d.err();
    EXPECT_TRUE(d.wait_for_err("input " + late_link + " is not there; it is taken when it appears"))
        << d.err();
    EXPECT_EQ(input_descriptors(d.pid()), 1u);

    knob.unplug();
    ASSERT_TRUE(d.wait_for_err("(" + knob.name() + ") gone")) << d.err();
    EXPECT_EQ(input_descriptors(d.pid()), 0u);
    EXPECT_EQ(tt::request(d.socket_path(), "GET_VOLUME"), "10");
    ASSERT_TRUE(knob.replug());
    ASSERT_TRUE(tt::wait_until([&] {
        return tt::count_occurrences(d.err(), "(" + knob.name() + ") taken") == 2;
    })) << d.err();
    ASSERT_TRUE(knob.send(EV_REL, REL_DIAL, 1));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(11, false)));
    EXPECT_EQ(input_descriptors(d.pid()), 1u);

    // The link's directory comes first, then a device that is not wanted
    // yet: the one named later, once taken, shows that the daemon has seen
    // both. Only a watch on the new directory then sees the link come.
    ASSERT_EQ(mkdir(links.file("by-id").c_str(), 0755), 0);
    tt::UinputDevice linked(unique("linked"), {{EV_KEY, KEY_MUTE}});
    ASSERT_TRUE(linked.ok());
    tt::UinputDevice late(late_name, {{EV_KEY, KEY_VOLUMEDOWN}});
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(taken(d, late)) << d.err();
    ASSERT_TRUE(late.press(KEY_VOLUMEDOWN));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(10, false)));

    ASSERT_EQ(symlink(linked.node().c_str(), late_link.c_str()), 0);
    ASSERT_TRUE(d.wait_for_err("input " + late_link + " (" + linked.name() + ") taken")) << d.err();
    ASSERT_TRUE(linked.press(KEY_MUTE));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(10, true)));

    // One report for each change.
    const std::string err = d.err();
    EXPECT_EQ(tt::count_occurrences(err, "(" + knob.name() + ") gone"), 1u) << err;
    EXPECT_EQ(tt::count_occurrences(err, "is not there"), 1u) << err;
    EXPECT_EQ(tt::count_occurrences(err, "cannot"), 0u) << err;
    EXPECT_EQ(input_descriptors(d.pid()), 3u);
}

// Detents that come while the daemon cannot read overflow the kernel's
// buffer for it: that is told once, the state libevdev then hands out is
// not taken for turns, and the next detent acts as any.
TEST_F(InputDevicesTest, EventsTheKernelDroppedAreToldOnce) {
    tt::UinputDevice dial(unique("flooded"), {{EV_REL, REL_DIAL}});
    ASSERT_TRUE(dial.ok());
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    start(d, "name:" + dial.name(), 10);
    ASSERT_TRUE(taken(d, dial)) << d.err();

    d.signal(SIGSTOP);
    // Far more than the kernel keeps for a reader of such a device (64
    // detents of two events each).
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(dial.send(EV_REL, REL_DIAL, i % 2 == 0 ? 1 : -1));
    d.signal(SIGCONT);
    ASSERT_TRUE(d.wait_for_err("(" + dial.name() + "): events were lost\n")) << d.err();
    EXPECT_LT(d.board().relay_bytes().size() - seen_, 600u);

    const std::string step = tt::request(d.socket_path(), "GET_VOLUME");
    ASSERT_TRUE(step == "10" || step == "11") << step;
    seen_ = d.board().relay_bytes().size();
    ASSERT_TRUE(dial.send(EV_REL, REL_DIAL, 1));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(std::stoi(step) + 1, false)));
    EXPECT_EQ(tt::count_occurrences(d.err(), "events were lost"), 1u) << d.err();
}

// With grab, no other reader of the device sees its events; without,
// every reader does.
TEST_F(InputDevicesTest, GrabKeepsTheEventsFromOtherPrograms) {
    tt::UinputDevice grabbed(unique("grabbed"), {{EV_KEY, KEY_VOLUMEUP}});
    tt::UinputDevice shared(unique("shared"), {{EV_KEY, KEY_VOLUMEDOWN}});
    ASSERT_TRUE(grabbed.ok() && shared.ok());
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    start(d, "grab:name:" + grabbed.name() + ",name:" + shared.name(), 40);
    ASSERT_TRUE(d.wait_for_err("(" + grabbed.name() + ") taken and grabbed")) << d.err();
    ASSERT_TRUE(taken(d, shared)) << d.err();

    struct Reader {
        int fd;
        ~Reader() { close(fd); }
        bool has_events() const {
            input_event ev;
            return read(fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
        }
    };
    const Reader other_of_grabbed{open(grabbed.node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    const Reader other_of_shared{open(shared.node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_GE(other_of_grabbed.fd, 0);
    ASSERT_GE(other_of_shared.fd, 0);
    ASSERT_TRUE(grabbed.press(KEY_VOLUMEUP));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(41, false)));
    ASSERT_TRUE(shared.press(KEY_VOLUMEDOWN));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(40, false)));
    EXPECT_FALSE(other_of_grabbed.has_events());
    EXPECT_TRUE(other_of_shared.has_events());
}

// auto: knobs and volume keys, never a keyboard or a mouse unless named;
// also devices that come after the start.
TEST_F(InputDevicesTest, AutoTakesVolumeControlsOnly) {
    tt::UinputDevice consumer(unique("consumer control"),
                              {{EV_KEY, KEY_VOLUMEUP}, {EV_KEY, KEY_MUTE}});
    tt::UinputDevice keyboard(unique("keyboard"),
                              {{EV_KEY, KEY_A}, {EV_KEY, KEY_Z}, {EV_KEY, KEY_VOLUMEUP}});
    tt::UinputDevice named(unique("named keyboard"), {{EV_KEY, KEY_Q}, {EV_KEY, KEY_MUTE}});
    tt::UinputDevice mouse(
        unique("mouse"),
        {{EV_REL, REL_X}, {EV_REL, REL_Y}, {EV_REL, REL_WHEEL}, {EV_KEY, BTN_LEFT}});
    ASSERT_TRUE(consumer.ok() && keyboard.ok() && named.ok() && mouse.ok());
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    start(d, "auto,name:" + named.name(), 10);
    ASSERT_TRUE(taken(d, consumer)) << d.err();
    ASSERT_TRUE(taken(d, named)) << d.err();
    tt::UinputDevice knob(unique("knob"), {{EV_REL, REL_DIAL}});
    ASSERT_TRUE(knob.ok());
    ASSERT_TRUE(taken(d, knob)) << d.err();
    // The start's scan looked at the keyboard and the mouse before the knob came.
    const std::string err = d.err();
    EXPECT_EQ(err.find("(" + keyboard.name() + ")"), std::string::npos) << err;
    EXPECT_EQ(err.find("(" + mouse.name() + ")"), std::string::npos) << err;
}

// A node the daemon may not open is reported with the fix; once its mode
// lets the daemon in, it is taken without a restart.
TEST_F(InputDevicesTest, DeviceThatCannotBeOpenedTellsTheFix) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    char setpriv[64] = {};
    if (access("/usr/bin/setpriv", X_OK) != 0 ||
        (readlink("/usr/bin/setpriv", setpriv, sizeof setpriv - 1) > 0 &&
         std::strstr(setpriv, "busybox") != nullptr))
        GTEST_SKIP() << "needs util-linux's setpriv to run the daemon as another user";
    tt::UinputDevice keys(unique("closed"), {{EV_KEY, KEY_VOLUMEUP}});
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(chmod(keys.node().c_str(), 0600), 0);
    tt::ScopedTempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    tt::Daemon d(dir);
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(d.board().dir().c_str(), kNobody, kNobody), 0);
    tt::write_file(d.state_path(), "a");
    ASSERT_EQ(chmod(d.state_path().c_str(), 0666), 0);
    d.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    d.env.push_back({"TESSVOLD_INPUT", keys.node()});
    d.start({"-l"});
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_TRUE(d.wait_for_err("cannot open input " + keys.node() +
                               ": Permission denied; add the daemon's user to the group input\n"))
        << d.err();
    seen_ = d.board().relay_bytes().size();

    ASSERT_EQ(chmod(keys.node().c_str(), 0666), 0);
    ASSERT_TRUE(taken(d, keys)) << d.err();
    ASSERT_TRUE(keys.press(KEY_VOLUMEUP));
    EXPECT_EQ(tt::hex(new_bytes(d, 1)), tt::hex(bytes_of(11, false)));
    EXPECT_EQ(tt::count_occurrences(d.err(), "Permission denied"), 1u) << d.err();
}

// The kernel's own IR path, as a Pi with dtoverlay=gpio-ir takes it:
// rc-loopback feeds raw pulses written to its lirc device back through the
// kernel's NEC decoder, and a keymap entry makes the scancode KEY_VOLUMEUP
// on the receiver's input node.
class KernelIrTest : public testing::Test {
  protected:
    void SetUp() override {
        rc_ = find_loopback();
        if (rc_.empty())
            GTEST_SKIP() << "no rc-loopback receiver in /sys/class/rc: the kernel's rc-core and "
                            "rc-loopback modules are not loaded here";
        if (!write_sysfs(rc_ + "/protocols", "nec"))
            GTEST_SKIP() << "the receiver takes no NEC protocol: the kernel's ir-nec-decoder "
                            "module is not loaded here";
        input_node_ = "/dev/input/" + child(child(rc_, "input"), "event");
        lirc_node_ = "/dev/" + child(rc_, "lirc");
        if (input_node_ == "/dev/input/" || lirc_node_ == "/dev/")
            GTEST_SKIP() << "rc-loopback has no input or lirc device: the kernel's evdev module "
                            "or its lirc support is missing";
    }

    static std::vector<std::string> entries(const std::string& path) {
        std::vector<std::string> names;
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return names;
        while (const dirent* e = readdir(dir)) names.emplace_back(e->d_name);
        closedir(dir);
        return names;
    }

    static std::string find_loopback() {
        for (const std::string& name : entries("/sys/class/rc")) {
            std::string rc = "/sys/class/rc/" + name;
            if (tt::read_file(rc + "/uevent").find("DRV_NAME=rc-loopback") != std::string::npos)
                return rc;
        }
        return "";
    }

    // The entry of dir whose name begins with prefix: "input5" for
    // "input" (its path), "event3" for "event" and "lirc0" for "lirc"
    // (their names, as under /dev).
    static std::string child(const std::string& dir, const std::string& prefix) {
        for (const std::string& name : entries(dir)) {
            if (name.starts_with(prefix))
                return prefix == "event" || prefix == "lirc" ? name : dir + "/" + name;
        }
        return "";
    }

    static bool write_sysfs(const std::string& path, const std::string& value) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        close(fd);
        return ok;
    }

    // What ir-keytable -k 0x15=KEY_VOLUMEUP does.
    bool map_scancode(uint32_t scancode, unsigned key) const {
        const int fd = open(input_node_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        input_keymap_entry entry{};
        entry.len = sizeof scancode;
        std::memcpy(entry.scancode, &scancode, sizeof scancode);
        entry.keycode = key;
        const bool ok = ioctl(fd, EVIOCSKEYCODE_V2, &entry) == 0;
        close(fd);
        return ok;
    }

    // One NEC frame as pulse and space lengths in microseconds, bytes
    // least significant bit first, each followed by its complement.
    static std::vector<unsigned> nec_frame(uint8_t address, uint8_t command) {
        std::vector<unsigned> t = {9000, 4500};
        for (const uint8_t byte :
             {address, static_cast<uint8_t>(~address), command, static_cast<uint8_t>(~command)}) {
            for (int bit = 0; bit < 8; ++bit) {
                t.push_back(563);
                t.push_back((byte >> bit) & 1 ? 1688 : 563);
            }
        }
        t.push_back(563);
        return t;
    }

    std::string rc_;
    std::string input_node_;
    std::string lirc_node_;
};

TEST_F(KernelIrTest, DecodedScancodeStepsTheVolume) {
    ASSERT_TRUE(map_scancode(0x0015, KEY_VOLUMEUP)) << std::strerror(errno);
    tt::ScopedTempDir dir;
    tt::Daemon d(dir);
    d.env.push_back({"TESSVOLD_INPUT", input_node_});
    tt::write_file(d.state_path(), "14");
    d.start({"-l"});
    ASSERT_TRUE(d.wait_ready()) << d.err();
    ASSERT_TRUE(d.wait_for_err("input " + input_node_ + " (")) << d.err();
    ASSERT_NE(d.err().find(") taken"), std::string::npos) << d.err();
    const size_t before = d.board().relay_bytes().size();

    const int lirc = open(lirc_node_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lirc, 0) << lirc_node_ << ": " << std::strerror(errno);
    const std::vector<unsigned> frame = nec_frame(0x00, 0x15);
    const ssize_t size = static_cast<ssize_t>(frame.size() * sizeof frame[0]);
    EXPECT_EQ(write(lirc, frame.data(), frame.size() * sizeof frame[0]), size)
        << std::strerror(errno);
    close(lirc);

    ASSERT_TRUE(d.board().wait_for_relay_writes(before + 1)) << d.err();
    EXPECT_EQ(d.board().relay_bytes()[before], bytes_of(21, false)[0]);
}

}  // namespace
