// TESSVOLD_INPUT: the entries it may hold, and the values it refuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "input/input_spec.h"
#include "settings.h"

namespace {

using Kind = InputSpec::Kind;

// Checks the parser of the input list directly, then through the settings that read it from the
// environment. A value that is taken must give exactly the listed entries in their order; a
// refused one must return false and leave the list empty. Both tables start from a list that
// already holds an entry, so a result that was merely appended or left untouched shows up.
struct GoodCase {
    const char* value;
    std::vector<InputSpec> specs;
};

TEST(InputSpecs, ValuesTaken) {
    // These strings must outlive the table below, which keeps only their c_str() pointers. They
    // sit at the limits: a name of 255 bytes is taken, one of 256 is refused in the next test.
    const std::string long_name(255, 'n');
    const std::string long_value = "name:" + long_name;
    std::string sixteen = "auto";
    // One entry to begin with and 15 more from the loop make 16, the longest list taken.
    for (int i = 1; i < 16; ++i) sixteen += ",auto";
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
        {sixteen.c_str(), std::vector<InputSpec>(16, {Kind::any, false, ""})},
    };
    for (const GoodCase& c : cases) {
        const char* shown = c.value != nullptr ? c.value : "(unset)";
        // Matters most for the null and empty values: they succeed with no entries, so the old one
        // has to be cleared.
        std::vector<InputSpec> specs{{Kind::any, true, "left over"}};
        EXPECT_TRUE(parse_input_specs(c.value, specs)) << shown;
        EXPECT_EQ(specs, c.specs) << shown;
    }
}

TEST(InputSpecs, ValuesRefused) {
    const std::string long_name = "name:" + std::string(256, 'n');
    // Five bytes of prefix and 4096 more: a path of 4101 bytes.
    const std::string long_path = "/dev/" + std::string(4096, 'p');
    std::string seventeen = "auto";
    for (int i = 1; i < 17; ++i) seventeen += ",auto";
    // An empty entry is refused wherever it stands, and so is a lone blank, although a wholly
    // empty value is taken. One bad entry refuses the whole value: "auto,knob" must not leave its
    // valid auto in the list.
    const char* const cases[] = {
        ",",
        "auto,",
        ",auto",
        "auto,,auto",
        " ",
        "event3",
        "dev/input/event3",
        "AUTO",
        "Name:knob",
        "auto,knob",
        "name:",
        "grab:",
        "grab:grab:auto",
        "grab",
        "auto grab",
        long_name.c_str(),
        long_path.c_str(),
        seventeen.c_str(),
    };
    for (const char* value : cases) {
        std::vector<InputSpec> specs{{Kind::any, true, "left over"}};
        EXPECT_FALSE(parse_input_specs(value, specs)) << value;
        EXPECT_TRUE(specs.empty()) << value;
    }
}

// A bad value stops the daemon with a message that names the variable.
TEST(InputSpecs, TheSettingNamesTheVariable) {
    ASSERT_EQ(setenv("TESSVOLD_INPUT", "auto,,", 1), 0);
    Settings settings;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_settings(settings));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bad TESSVOLD_INPUT \"auto,,\": a comma-separated list of device paths, "
              "name:NAME and auto is needed\n");
    // Read into the same Settings that just failed, so a refusal must not spoil a later good read.
    ASSERT_EQ(setenv("TESSVOLD_INPUT", "grab:name:knob", 1), 0);
    EXPECT_TRUE(read_settings(settings));
    EXPECT_EQ(settings.inputs, (std::vector<InputSpec>{{Kind::name, true, "knob"}}));
    // Clears the variable for the unset case below, and keeps it from reaching other tests run in
    // this process.
    unsetenv("TESSVOLD_INPUT");
    Settings unset;
    EXPECT_TRUE(read_settings(unset));
    EXPECT_TRUE(unset.inputs.empty());
}

}  // namespace
