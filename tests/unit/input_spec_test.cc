// TESSVOLD_INPUT: the entries it may hold, and the values it refuses with
// the reason the daemon's message gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "input/input_spec.h"
#include "options.h"

namespace {

using Kind = InputSpec::Kind;

struct GoodCase {
    const char* value;
    std::vector<InputSpec> specs;
};

TEST(InputSpecs, ValuesTaken) {
    const std::string long_name(255, 'n');
    const std::string long_value = "name:" + long_name;
    const GoodCase cases[] = {
        {nullptr, {}},
        {"", {}},
        {"auto", {{Kind::any, false, ""}}},
        {"/dev/input/event3", {{Kind::path, false, "/dev/input/event3"}}},
        {"/dev/input/by-id/usb-Griffin_PowerMate-event-if00",
         {{Kind::path, false, "/dev/input/by-id/usb-Griffin_PowerMate-event-if00"}}},
        {"name:gpio_ir_recv", {{Kind::name, false, "gpio_ir_recv"}}},
        // Blanks inside a name are the name's; around an entry they go.
        {"name:Logitech USB Receiver Consumer Control",
         {{Kind::name, false, "Logitech USB Receiver Consumer Control"}}},
        {" auto , name:knob ", {{Kind::any, false, ""}, {Kind::name, false, "knob"}}},
        {"grab:name:rotary@11", {{Kind::name, true, "rotary@11"}}},
        {"grab:/dev/input/event0,auto",
         {{Kind::path, true, "/dev/input/event0"}, {Kind::any, false, ""}}},
        {"grab:auto", {{Kind::any, true, ""}}},
        // What follows name: is the name, whatever it looks like.
        {"name:auto", {{Kind::name, false, "auto"}}},
        {"name:grab:x", {{Kind::name, false, "grab:x"}}},
        {long_value.c_str(), {{Kind::name, false, long_name}}},
    };
    for (const GoodCase& c : cases) {
        std::vector<InputSpec> specs{{Kind::any, true, "left over"}};
        std::string why;
        EXPECT_TRUE(parse_input_specs(c.value, specs, why)) << (c.value ? c.value : "(unset)") << why;
        EXPECT_EQ(specs, c.specs) << (c.value ? c.value : "(unset)");
    }
}

TEST(InputSpecs, SixteenEntriesAreTheMost) {
    std::string value = "auto";
    for (int i = 1; i < 16; ++i) value += ",auto";
    std::vector<InputSpec> specs;
    std::string why;
    EXPECT_TRUE(parse_input_specs(value.c_str(), specs, why));
    EXPECT_EQ(specs.size(), 16u);
    value += ",auto";
    EXPECT_FALSE(parse_input_specs(value.c_str(), specs, why));
    EXPECT_EQ(why, "more than 16 entries");
    EXPECT_TRUE(specs.empty());
}

struct BadCase {
    const char* value;
    const char* why;
};

TEST(InputSpecs, ValuesRefused) {
    const std::string long_name = "name:" + std::string(256, 'n');
    const BadCase cases[] = {
        {",", "empty entry"},
        {"auto,", "empty entry"},
        {",auto", "empty entry"},
        {"auto,,auto", "empty entry"},
        {" ", "empty entry"},
        {"event3", "not a device path (beginning with /), name:NAME or auto: \"event3\""},
        {"dev/input/event3", "not a device path (beginning with /), name:NAME or auto: \"dev/input/event3\""},
        {"AUTO", "not a device path (beginning with /), name:NAME or auto: \"AUTO\""},
        {"Name:knob", "not a device path (beginning with /), name:NAME or auto: \"Name:knob\""},
        {"name:", "name: without a device name: \"name:\""},
        {"grab:", "grab: without a device: \"grab:\""},
        {"grab:grab:auto", "not a device path (beginning with /), name:NAME or auto: \"grab:grab:auto\""},
        {"auto,knob", "not a device path (beginning with /), name:NAME or auto: \"knob\""},
        {long_name.c_str(), "device name too long: \"" /* then the entry */},
    };
    for (const BadCase& c : cases) {
        std::vector<InputSpec> specs;
        std::string why;
        EXPECT_FALSE(parse_input_specs(c.value, specs, why)) << c.value;
        EXPECT_TRUE(why.starts_with(c.why)) << c.value << ": " << why;
        EXPECT_TRUE(specs.empty()) << c.value;
    }
}

// A bad value stops the daemon with a message that names the variable.
TEST(InputSpecs, TheEnvironmentNamesTheVariable) {
    ASSERT_EQ(setenv("TESSVOLD_INPUT", "auto,,", 1), 0);
    Options options;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_environment(options));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad TESSVOLD_INPUT: empty entry\n");
    ASSERT_EQ(setenv("TESSVOLD_INPUT", "grab:name:knob", 1), 0);
    EXPECT_TRUE(read_environment(options));
    EXPECT_EQ(options.inputs, (std::vector<InputSpec>{{Kind::name, true, "knob"}}));
    unsetenv("TESSVOLD_INPUT");
    EXPECT_TRUE(read_environment(options));
    EXPECT_TRUE(options.inputs.empty());
}

}  // namespace
